// The blobstore's core paths on a file-backed bdev through io_uring and libaio: init, blobs that
// survive a clean reload and a process death (the file as it stood, loaded without an unload), ids,
// delete, resize rules, zeros after a delete, destroy.
#include <cstring>
#include <filesystem>

#include "bdev_fixture.h"
#include "spdk/blob.h"
#include "spdk/blob_bdev.h"
#include "spdk/env.h"
#include "spdk_completion.h"

namespace tarn::test
{
namespace
{

// Runs the blobstore on two 64 MiB files, File0 and File1, opened as bdevs by the method and block
// size of each parameter. The fixture configures the bdevs, and its helpers turn each
// callback-style call into a blocking one: start the operation with an op_result, poll until its
// callback has run, return the result code. A test loads or inits a store into bs_, works on blobs
// through the channel in ch_, then closes the blobs, frees the channel and unloads, in that order.
// TearDown releases what a test that stopped early left behind.
constexpr uint64_t mib = 1ull << 20;

// Creating the blobstore's device takes an event callback; these tests have no bdev events to act
// on.
void no_events(spdk_bdev_event_type, spdk_bdev *, void *) {}

struct file_store_param {
    int block_size;
    const char *method; /* the file bdev's configuration method */
};

// GoogleTest finds this by argument-dependent lookup, so a failure shows the method and block size
// instead of raw bytes.
void PrintTo(const file_store_param &p, std::ostream *os)
{
    *os << p.method << " " << p.block_size;
}

class BlobFile : public bdev_fixture, public ::testing::WithParamInterface<file_store_param>
{
  protected:
    static int block_size() { return GetParam().block_size; }

    void SetUp() override
    {
        bdev_fixture::SetUp();
        for (const char *name : {"a.img", "b.img"}) {
            std::filesystem::path p = dir_ + "/" + name;
            FILE *f = fopen(p.c_str(), "w");
            ASSERT_NE(f, nullptr);
            fclose(f);
            // Extending an empty file makes it read as zeros, so neither image holds a store until
            // a test inits one.
            std::filesystem::resize_file(p, 64 * mib);
        }
        std::string entries;
        for (const char *name : {"File0", "File1"}) {
            // The fifth character picks the image: File0 gets a.img and File1 gets b.img. The
            // process-death test relies on this pairing when it copies one file over the other.
            entries += std::string(entries.empty() ? "" : ",") +
                       file_bdev_entry(GetParam().method, name,
                                       dir_ + (name[4] == '0' ? "/a.img" : "/b.img"),
                                       static_cast<uint32_t>(block_size()));
        }
        // A failed configuration skips the test instead of failing it. TearDown still runs after a
        // skip, and finds bs_ and ch_ null.
        if (load_text(bdev_config(entries)) != 0) {
            GTEST_SKIP() << GetParam().method << " file bdevs are not available here";
        }
    }
    void TearDown() override
    {
        if (ch_ != nullptr) {
            spdk_bs_free_io_channel(ch_);
            poll_for([] { return false; }, 0);
        }
        if (bs_ != nullptr) {
            op_result r;
            spdk_bs_unload(bs_, on_op, &r);
            wait(r);
        }
        bdev_fixture::TearDown();
    }

    // The callback writes into r, which lives on the caller's stack, so a helper must not return
    // before the operation is done.
    int wait(op_result &r)
    {
        EXPECT_TRUE(poll_for([&] { return r.done; }));
        return r.rc;
    }
    // Each load or init gets a device of its own, even on a name used before; the fixture keeps no
    // pointer to it.
    spdk_bs_dev *dev(const char *name)
    {
        spdk_bs_dev *d = nullptr;
        EXPECT_EQ(spdk_bdev_create_bs_dev_ext(name, no_events, nullptr, &d), 0);
        return d;
    }
    int load(const char *name)
    {
        op_result r;
        spdk_bs_load(dev(name), nullptr, on_bs, &r);
        int rc = wait(r);
        bs_ = r.bs;
        return rc;
    }
    int init(const char *name)
    {
        op_result r;
        spdk_bs_init(dev(name), nullptr, on_bs, &r);
        int rc = wait(r);
        bs_ = r.bs;
        return rc;
    }
    int unload()
    {
        free_channel();
        op_result r;
        spdk_bs_unload(bs_, on_op, &r);
        int rc = wait(r);
        // A failed unload leaves bs_ set, so TearDown tries again; a successful one clears it so
        // the store is not unloaded twice.
        if (rc == 0) {
            bs_ = nullptr;
        }
        return rc;
    }
    void free_channel()
    {
        if (ch_ != nullptr) {
            spdk_bs_free_io_channel(ch_);
            ch_ = nullptr;
            // Lets work queued by the release finish before the caller goes on to unload or
            // destroy the store.
            threads_->poll_until_idle();
        }
    }
    spdk_blob_id create(uint64_t clusters)
    {
        spdk_blob_opts o;
        spdk_blob_opts_init(&o, sizeof(o));
        o.num_clusters = clusters;
        op_result r;
        spdk_bs_create_blob_ext(bs_, &o, on_id, &r);
        EXPECT_EQ(wait(r), 0);
        return r.id;
    }
    // Adds no expectation on the result code, so callers check the pointer or pass rc. Each
    // successful open needs its own close.
    spdk_blob *open(spdk_blob_id id, int *rc = nullptr)
    {
        op_result r;
        spdk_bs_open_blob(bs_, id, on_blob, &r);
        int got = wait(r);
        if (rc) {
            *rc = got;
        }
        return r.blob;
    }
    // Serves the calls that take just a blob and a completion, such as spdk_blob_sync_md and
    // spdk_blob_close.
    int blob_op(void (*fn)(spdk_blob *, spdk_blob_op_complete, void *), spdk_blob *b)
    {
        op_result r;
        fn(b, on_op, &r);
        return wait(r);
    }
    int resize(spdk_blob *b, uint64_t n)
    {
        op_result r;
        spdk_blob_resize(b, n, on_op, &r);
        return wait(r);
    }
    // Offset and length count io units, not bytes. The channel is allocated on first use and kept
    // until free_channel.
    int io(spdk_blob *b, bool write, void *buf, uint64_t off, uint64_t len)
    {
        if (ch_ == nullptr) {
            ch_ = spdk_bs_alloc_io_channel(bs_);
        }
        op_result r;
        (write ? spdk_blob_io_write : spdk_blob_io_read)(b, ch_, buf, off, len, on_op, &r);
        return wait(r);
    }
    int remove(spdk_blob_id id)
    {
        op_result r;
        spdk_bs_delete_blob(bs_, id, on_op, &r);
        return wait(r);
    }

    spdk_blob_store *bs_ = nullptr;
    spdk_io_channel *ch_ = nullptr;
};

// The block size alone is a unique name because each method has its own instantiation prefix,
// BlockSizes or Libaio.
std::string block_size_name(const ::testing::TestParamInfo<file_store_param> &info)
{
    return std::to_string(info.param.block_size);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, BlobFile,
                         ::testing::Values(file_store_param{512, "bdev_uring_create"},
                                           file_store_param{4096, "bdev_uring_create"}),
                         block_size_name);
INSTANTIATE_TEST_SUITE_P(Libaio, BlobFile,
                         ::testing::Values(file_store_param{512, "bdev_aio_create"},
                                           file_store_param{4096, "bdev_aio_create"}),
                         block_size_name);

TEST_P(BlobFile, BlobsSurviveCleanReloadAndProcessDeath)
{
    // A file of zeros holds no store, and load must say so rather than accept it.
    EXPECT_EQ(load("File0"), -EILSEQ);
    ASSERT_EQ(init("File0"), 0);
    EXPECT_EQ(spdk_bs_get_io_unit_size(bs_), static_cast<uint64_t>(block_size()));
    // No options were passed, so this is the default cluster size. The sizes below depend on it: 3
    // * mib bytes are exactly three clusters.
    EXPECT_EQ(spdk_bs_get_cluster_size(bs_), mib);
    spdk_blob_id id = create(0);
    EXPECT_EQ(id, 1ull << 32);
    spdk_blob *b = open(id);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(resize(b, 3), 0);
    // Makes the new size durable before the copy below; without a sync or close, the copied image
    // need not show three clusters.
    ASSERT_EQ(blob_op(spdk_blob_sync_md, b), 0);
    // 6144 units with 512-byte blocks, 768 with 4096-byte blocks.
    uint64_t units = 3 * mib / block_size();
    auto *w = static_cast<uint8_t *>(spdk_dma_zmalloc(3 * mib, 4096, nullptr));
    auto *r = static_cast<uint8_t *>(spdk_dma_zmalloc(3 * mib, 4096, nullptr));
    for (uint64_t i = 0; i < 3 * mib; i++) {
        w[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    // The write has to complete before the file is copied, since the copy is expected to hold this
    // data.
    ASSERT_EQ(io(b, true, w, 0, units), 0);

    // The process dies here: the file as it stands, loaded without an unload.
    std::filesystem::copy_file(dir_ + "/a.img", dir_ + "/b.img",
                               std::filesystem::copy_options::overwrite_existing);
    // From here on only a.img changes, so b.img keeps the state of a store that was never
    // unloaded.
    ASSERT_EQ(blob_op(spdk_blob_close, b), 0);
    ASSERT_EQ(unload(), 0);
    for (const char *name : {"File1", "File0"}) { // dirty, then clean
        ASSERT_EQ(load(name), 0) << name;
        b = open(id);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(spdk_blob_get_num_clusters(b), 3u);
        // Clears the previous round's bytes, so a read that delivers nothing cannot pass the
        // comparison.
        std::memset(r, 0, 3 * mib);
        ASSERT_EQ(io(b, false, r, 0, units), 0);
        EXPECT_EQ(std::memcmp(w, r, 3 * mib), 0) << name;
        // The three clusters of the one blob must be the only ones in use, after the dirty load as
        // well as the clean one.
        EXPECT_EQ(spdk_bs_free_cluster_count(bs_), spdk_bs_total_data_cluster_count(bs_) - 3);
        ASSERT_EQ(blob_op(spdk_blob_close, b), 0);
        ASSERT_EQ(unload(), 0);
    }
    spdk_dma_free(w);
    spdk_dma_free(r);
}

TEST_P(BlobFile, DeleteResizeAndZerosAfterDelete)
{
    ASSERT_EQ(init("File0"), 0);
    spdk_blob_id id = create(2);
    spdk_blob *b = open(id);
    // A second open returns the same handle and counts as another open, which is why the blob is
    // closed twice below.
    EXPECT_EQ(open(id), b);
    EXPECT_EQ(remove(id), -EBUSY);
    uint64_t free_before = spdk_bs_free_cluster_count(bs_);
    // The blob has 2 clusters and free_before more are available, so this asks for one too many.
    // The refused resize must take none of them.
    EXPECT_EQ(resize(b, 2 + free_before + 1), -ENOSPC);
    EXPECT_EQ(spdk_bs_free_cluster_count(bs_), free_before);
    uint64_t units = 2 * mib / block_size();
    auto *buf = static_cast<uint8_t *>(spdk_dma_zmalloc(2 * mib, 4096, nullptr));
    std::memset(buf, 0xab, 2 * mib);
    ASSERT_EQ(io(b, true, buf, 0, units), 0);
    // Valid units run from 0 to units - 1, so a single unit at offset units lies just past the
    // end.
    EXPECT_EQ(io(b, false, buf, units, 1), -EINVAL);
    ASSERT_EQ(blob_op(spdk_blob_close, b), 0);
    ASSERT_EQ(blob_op(spdk_blob_close, b), 0);
    ASSERT_EQ(remove(id), 0);
    EXPECT_EQ(remove(id), -ENOENT);
    spdk_blob_id again = create(2);
    // The deleted blob's id is handed out again, so the old id now names a new blob that must not
    // show the old data.
    EXPECT_EQ(again, id);
    b = open(again);
    // buf still holds 0xab from the write, so the zeros compared below can only come from this
    // read.
    ASSERT_EQ(io(b, false, buf, 0, units), 0);
    std::vector<uint8_t> zeros(2 * mib, 0);
    EXPECT_EQ(std::memcmp(buf, zeros.data(), 2 * mib), 0);
    ASSERT_EQ(blob_op(spdk_blob_close, b), 0);
    spdk_dma_free(buf);

    // The destroy is called directly, without the unload helper that would free the channel first.
    free_channel();
    op_result d;
    spdk_bs_destroy(bs_, on_op, &d);
    ASSERT_EQ(wait(d), 0);
    // The store is gone; a stale pointer would make TearDown unload it.
    bs_ = nullptr;
    EXPECT_EQ(load("File0"), -EILSEQ);
}

} // namespace
} // namespace tarn::test
