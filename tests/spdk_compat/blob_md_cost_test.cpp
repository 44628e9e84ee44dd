// What metadata operations cost the device: a blob whose metadata fits one page is written
// with one write and one flush, clusters known to be zero reach a blob without a device call,
// the metadata of a blob the store created or closed is not read back, and concurrent
// metadata writes share flushes.
#include "blob_harness.h"

namespace tarn::test
{
namespace
{

constexpr uint64_t mib = 1ull << 20;

struct device_ops {
    uint64_t reads, writes, flushes, zeroes;
    bool operator==(const device_ops &) const = default;
};

void PrintTo(const device_ops &o, std::ostream *out)
{
    *out << "{reads " << o.reads << ", writes " << o.writes << ", flushes " << o.flushes
         << ", zeroes " << o.zeroes << "}";
}

// Writes a pattern over every cluster of the blob.
void fill(blob_harness &h, spdk_blob *b)
{
    dma_buf buf(mib);
    byte_pattern_fill(static_cast<uint8_t *>(buf.p), buf.size, 7);
    for (uint64_t c = 0; c < spdk_blob_get_num_clusters(b); c++) {
        ASSERT_EQ(h.io(b, true, buf.p, c * (mib / 4096), mib / 4096), 0);
    }
}

// Whether every byte of the blob reads as zero.
bool reads_zeros(blob_harness &h, spdk_blob *b)
{
    dma_buf buf(mib);
    for (uint64_t c = 0; c < spdk_blob_get_num_clusters(b); c++) {
        if (h.io(b, false, buf.p, c * (mib / 4096), mib / 4096) != 0) {
            return false;
        }
        for (size_t i = 0; i < buf.size; i++) {
            if (buf.p[i] != 0) {
                return false;
            }
        }
    }
    return true;
}

class BlobMdCost : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        disk = ram_disk::make(64 * mib, 4096);
        ASSERT_EQ(h.init(disk), 0);
    }
    void TearDown() override
    {
        h.free_channel();
        if (h.bs != nullptr) {
            EXPECT_EQ(h.unload(), 0);
        }
    }
    device_ops now() const { return {disk->reads, disk->writes, disk->flushes, disk->zeroes}; }
    device_ops since(const device_ops &before) const
    {
        device_ops n = now();
        return {n.reads - before.reads, n.writes - before.writes, n.flushes - before.flushes,
                n.zeroes - before.zeroes};
    }
    std::shared_ptr<ram_disk> disk;
    blob_harness h;
};

struct cost_case {
    const char *name;
    // Runs before the measured step; returns the id the step works on.
    spdk_blob_id (*setup)(blob_harness &h);
    void (*step)(blob_harness &h, spdk_blob_id id);
    device_ops expect;
};

spdk_blob_id created_closed(blob_harness &h)
{
    return h.create(1);
}

spdk_blob_id written_closed(blob_harness &h)
{
    spdk_blob_id id = h.create(2);
    spdk_blob *b = h.open(id);
    fill(h, b);
    EXPECT_EQ(h.resize(b, 3), 0);
    EXPECT_EQ(h.close(b), 0);
    return id;
}

const cost_case kCosts[] = {
    {"CreateOfOneClusterOnAFreshStore",
     [](blob_harness &) { return spdk_blob_id{}; },
     [](blob_harness &h, spdk_blob_id) { EXPECT_NE(h.create(1), 0u); },
     {0, 1, 1, 0}},
    {"CreateOfAnEmptyBlob",
     [](blob_harness &) { return spdk_blob_id{}; },
     [](blob_harness &h, spdk_blob_id) { EXPECT_NE(h.create(0), 0u); },
     {0, 1, 1, 0}},
    {"OpenOfACreatedBlob",
     created_closed,
     [](blob_harness &h, spdk_blob_id id) { EXPECT_EQ(h.close(h.open(id)), 0); },
     {0, 0, 0, 0}},
    {"OpenOfAClosedBlob",
     written_closed,
     [](blob_harness &h, spdk_blob_id id) { EXPECT_EQ(h.close(h.open(id)), 0); },
     {0, 0, 0, 0}},
    {"GrowAndSyncOfAnOpenBlob",
     created_closed,
     [](blob_harness &h, spdk_blob_id id) {
         spdk_blob *b = h.open(id);
         EXPECT_EQ(h.resize(b, 2), 0);
         EXPECT_EQ(h.sync(b), 0);
         EXPECT_EQ(h.close(b), 0);
     },
     {0, 1, 1, 0}},
    // The tombstone, its flush, and the zeroing of the blob's three clusters (one run).
    {"DeleteOfAClosedBlob",
     written_closed,
     [](blob_harness &h, spdk_blob_id id) { EXPECT_EQ(h.remove(id), 0); },
     {0, 1, 1, 1}},
    // The clusters the delete zeroed are handed out again without a device call.
    {"CreateAfterADelete",
     [](blob_harness &h) {
         EXPECT_EQ(h.remove(written_closed(h)), 0);
         return spdk_blob_id{};
     },
     [](blob_harness &h, spdk_blob_id) {
         EXPECT_NE(h.create(spdk_bs_total_data_cluster_count(h.bs)), 0u);
     },
     {0, 1, 1, 0}},
};

void PrintTo(const cost_case &c, std::ostream *out)
{
    *out << c.name;
}

class BlobMdCostCase : public BlobMdCost, public ::testing::WithParamInterface<cost_case>
{
};

TEST_P(BlobMdCostCase, DeviceOperations)
{
    const cost_case &c = GetParam();
    spdk_blob_id id = c.setup(h);
    h.settle();
    device_ops before = now();
    c.step(h, id);
    h.settle();
    EXPECT_EQ(since(before), c.expect);
}

INSTANTIATE_TEST_SUITE_P(Ops, BlobMdCostCase, ::testing::ValuesIn(kCosts),
                         [](const ::testing::TestParamInfo<cost_case> &info) {
                             return std::string(info.param.name);
                         });

// Clusters released by a shrink, or held by any blob before a load, may hold old bytes: the
// next blob that gets them reads zeros all the same.
TEST_F(BlobMdCost, ClustersNotKnownToBeZeroAreZeroedBeforeReuse)
{
    const uint64_t total = spdk_bs_total_data_cluster_count(h.bs);
    for (bool reload : {false, true}) {
        SCOPED_TRACE(reload ? "after a reload" : "in the same life");
        spdk_blob_id id = h.create(total);
        spdk_blob *b = h.open(id);
        fill(h, b);
        ASSERT_EQ(h.resize(b, reload ? total : 0), 0);
        ASSERT_EQ(h.close(b), 0);
        ASSERT_EQ(h.remove(id), 0);
        if (reload) {
            h.free_channel();
            ASSERT_EQ(h.unload(), 0);
            ASSERT_EQ(h.load(disk), 0);
        }
        device_ops before = now();
        id = h.create(total);
        EXPECT_GE(since(before).zeroes, 1u);
        b = h.open(id);
        ASSERT_NE(b, nullptr);
        EXPECT_TRUE(reads_zeros(h, b));
        ASSERT_EQ(h.close(b), 0);
        ASSERT_EQ(h.remove(id), 0);
    }
}

// Syncs of many blobs at once: each is answered durable, and they share flushes.
TEST_F(BlobMdCost, ConcurrentSyncsShareFlushes)
{
    constexpr int blob_count = 32;
    std::vector<spdk_blob *> blobs;
    for (int i = 0; i < blob_count; i++) {
        blobs.push_back(h.open(h.create(0)));
        ASSERT_EQ(h.resize(blobs.back(), 1), 0);
    }
    device_ops before = now();
    std::vector<op_result> results(blob_count);
    for (int i = 0; i < blob_count; i++) {
        spdk_blob_sync_md(blobs[i], on_op, &results[i]);
    }
    for (auto &r : results) {
        ASSERT_TRUE(h.wait(r));
        EXPECT_EQ(r.rc, 0);
    }
    device_ops cost = since(before);
    EXPECT_EQ(cost.writes, static_cast<uint64_t>(blob_count));
    EXPECT_LE(cost.flushes, 2u);
    for (auto *b : blobs) {
        ASSERT_EQ(h.close(b), 0);
    }
}

} // namespace
} // namespace tarn::test
