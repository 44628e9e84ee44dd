/* The blobstore on a file bdev across engine restarts: a store that loads keeps every blob, and
 * a store that cannot be loaded for any reason other than "no blobstore here" is left as it is.
 * Every start runs in its own child process. */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <sstream>
#include <vector>

#include "daemon/spdk_engine.h"
#include "daemon/spdk_engine_wrapper.h"
#include "engine_startup_support.h"
#include "spdk/blob.h"
#include "spdk/env.h"

namespace
{

constexpr uint64_t file_bytes = 64ull << 20;
constexpr int blob_count = 3;

uint64_t units_per_cluster()
{
    return g_engine.cluster_size / g_engine.io_unit_size;
}

/* Creates blob_count blobs of 1, 2, 3 clusters, each with its first and last unit filled with its
 * own byte, persisted and closed; reports the ids. */
std::string create_blobs()
{
    std::ostringstream out;
    void *buf = spdk_dma_zmalloc(g_engine.io_unit_size, g_engine.io_unit_size, nullptr);
    for (int i = 0; i < blob_count; i++) {
        spdk_blob_id id = 0;
        struct spdk_blob *blob = nullptr;
        const uint64_t clusters = i + 1;
        if (md_create_blob(clusters, &id) != 0 || md_open_blob(id, &blob) != 0) {
            return "create failed";
        }
        memset(buf, 'a' + i, g_engine.io_unit_size);
        if (md_write_units(blob, buf, 0, 1) != 0 ||
            md_write_units(blob, buf, clusters * units_per_cluster() - 1, 1) != 0 ||
            md_sync_blob(blob) != 0 || md_close_blob(blob) != 0) {
            return "write failed";
        }
        out << (i ? " " : "") << id;
    }
    spdk_dma_free(buf);
    return out.str();
}

/* Opens every id and checks its size and the two filled units. */
std::string check_blobs(const std::string &ids_text)
{
    std::istringstream ids(ids_text);
    std::ostringstream out;
    auto *buf = static_cast<uint8_t *>(
        spdk_dma_zmalloc(g_engine.io_unit_size, g_engine.io_unit_size, nullptr));
    for (int i = 0; i < blob_count; i++) {
        spdk_blob_id id = 0;
        ids >> id;
        struct spdk_blob *blob = nullptr;
        const int rc = md_open_blob(id, &blob);
        if (rc != 0) {
            out << " open(" << id << ")=" << rc;
            continue;
        }
        const uint64_t clusters = spdk_blob_get_num_clusters(blob);
        bool data_ok = clusters == static_cast<uint64_t>(i + 1);
        for (uint64_t unit : {uint64_t{0}, clusters * units_per_cluster() - 1}) {
            memset(buf, 0, g_engine.io_unit_size);
            data_ok = data_ok && md_read_units(blob, buf, unit, 1) == 0;
            for (uint64_t b = 0; data_ok && b < g_engine.io_unit_size; b++) {
                data_ok = buf[b] == 'a' + i;
            }
        }
        out << (data_ok ? " ok" : " bad");
        md_close_blob(blob);
    }
    spdk_dma_free(buf);
    return out.str();
}

class EnginePersist : public testing::TestWithParam<const char *>
{
  protected:
    void SetUp() override
    {
        file_ = dir_.path("bdev.img");
        config_ = dir_.path("file.json");
        ASSERT_EQ(size_file(file_, file_bytes), 0);
        write_text_file(config_, bdev_config(file_bdev_entry(GetParam(), "File0", file_, 4096)));
    }

    child_result start_and(const std::function<std::string()> &then)
    {
        return run_in_child([&] {
            const int rc = tarn_engine_init("File0", config_.c_str(), 2);
            if (rc != 0) {
                return "rc=" + std::to_string(rc);
            }
            return "rc=0 " + then();
        });
    }

    engine_test_dir dir_;
    std::string file_;
    std::string config_;
};

TEST_P(EnginePersist, StoreThatLoadsKeepsEveryBlob)
{
    const child_result first = start_and(create_blobs);
    ASSERT_EQ(first.exit_code, 0);
    ASSERT_EQ(first.report.rfind("rc=0 ", 0), 0u) << first.report << "\n" << first.log;
    EXPECT_NE(first.log.find("bs_load failed (-84), fallback to bs_init"), std::string::npos);
    const std::string ids = first.report.substr(5);

    const child_result second = start_and([&] { return check_blobs(ids); });
    ASSERT_EQ(second.exit_code, 0);
    EXPECT_EQ(second.report, "rc=0  ok ok ok") << second.log;
    EXPECT_EQ(second.log.find("fallback"), std::string::npos) << second.log;
    EXPECT_EQ(second.log.find("bs_load failed"), std::string::npos) << second.log;
    EXPECT_NE(second.log.find("Blobstore ready on bdev=File0 io_unit=4096 cluster=1048576"),
              std::string::npos)
        << second.log;
}

TEST_P(EnginePersist, StoreThatFailsToLoadIsLeftUntouched)
{
    const child_result first = start_and(create_blobs);
    ASSERT_EQ(first.report.rfind("rc=0 ", 0), 0u) << first.report << "\n" << first.log;
    const std::string ids = first.report.substr(5);

    /* The device shrinks under the store: its geometry no longer fits, which is not the
     * absence of a store. The start must fail and write nothing. */
    ASSERT_EQ(size_file(file_, file_bytes / 2), 0);
    const std::string before = read_text_file(file_);
    const child_result refused = start_and([] { return std::string("started"); });
    ASSERT_EQ(refused.exit_code, 0);
    EXPECT_NE(refused.report, "rc=0 started") << refused.log;
    EXPECT_NE(refused.report, "rc=-84") << refused.log;
    EXPECT_NE(refused.log.find("left untouched"), std::string::npos) << refused.log;
    EXPECT_EQ(refused.log.find("fallback to bs_init"), std::string::npos) << refused.log;
    EXPECT_NE(refused.log.find("md init failed"), std::string::npos) << refused.log;
    EXPECT_TRUE(read_text_file(file_) == before) << "the refused start wrote to the device";

    /* Given its size back, the device loads with every blob. */
    ASSERT_EQ(size_file(file_, file_bytes), 0);
    const child_result restored = start_and([&] { return check_blobs(ids); });
    EXPECT_EQ(restored.report, "rc=0  ok ok ok") << restored.log;
}

/* Damage an operator might find on a stopped daemon's device, at the offsets of
 * docs/blobstore-format.md: none of it may pass for "no blobstore here". */
void flip_byte(std::string &image, uint64_t offset)
{
    image[offset] = static_cast<char>(image[offset] ^ 0x5a);
}

uint64_t u64_at(const std::string &image, uint64_t offset)
{
    uint64_t v = 0;
    memcpy(&v, image.data() + offset, sizeof(v));
    return v;
}

void flip_both_super_copies(std::string &image)
{
    flip_byte(image, 100);
    flip_byte(image, 4096 + 100);
}

void zero_md_region(std::string &image)
{
    /* md_start_page and md_pages of super block copy 0 */
    const uint64_t start = u64_at(image, 72) * 4096, bytes = u64_at(image, 80) * 4096;
    std::fill(image.begin() + static_cast<long>(start),
              image.begin() + static_cast<long>(start + bytes), '\0');
}

struct damage_row {
    const char *name;
    void (*apply)(std::string &image);
    const char *line;
};

const damage_row damage[] = {
    {"both super block copies", flip_both_super_copies, "none is intact"},
    {"metadata region zeroed", zero_md_region, "holds no page of this store"},
};

TEST_P(EnginePersist, DamagedStoreIsRefusedUntilZeroedDeliberately)
{
    for (const damage_row &d : damage) {
        SCOPED_TRACE(d.name);
        ASSERT_EQ(size_file(file_, 0), 0);
        ASSERT_EQ(size_file(file_, file_bytes), 0);
        const child_result first = start_and(create_blobs);
        ASSERT_EQ(first.report.rfind("rc=0 ", 0), 0u) << first.report << "\n" << first.log;
        /* A second run loads the store and changes it, as every run of the daemon does. */
        const std::string ids = first.report.substr(5);
        const child_result second = start_and([&] { return check_blobs(ids) + create_blobs(); });
        ASSERT_EQ(second.report.rfind("rc=0  ok ok ok", 0), 0u) << second.report;

        std::string image = read_text_file(file_);
        d.apply(image);
        write_text_file(file_, image);
        const child_result refused = start_and([] { return std::string("started"); });
        EXPECT_EQ(refused.report, "rc=" + std::to_string(-EUCLEAN)) << refused.log;
        EXPECT_NE(refused.log.find(d.line), std::string::npos) << refused.log;
        EXPECT_NE(refused.log.find("zero its first 8 KiB"), std::string::npos) << refused.log;
        EXPECT_EQ(refused.log.find("fallback to bs_init"), std::string::npos) << refused.log;
        EXPECT_TRUE(read_text_file(file_) == image) << "the refused start wrote to the device";

        /* What the refusal tells the operator to do starts an empty store. */
        image.replace(0, 8192, 8192, '\0');
        write_text_file(file_, image);
        const child_result fresh = start_and([] { return std::string("started"); });
        EXPECT_EQ(fresh.report, "rc=0 started") << fresh.log;
        EXPECT_NE(fresh.log.find("bs_load failed (-84), fallback to bs_init"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(FileBdevs, EnginePersist,
                         testing::Values("bdev_aio_create", "bdev_uring_create"));

} // namespace
