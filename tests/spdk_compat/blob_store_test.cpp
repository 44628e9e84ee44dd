// Blobstore behaviour callers rely on, on a RAM device: geometry, lifecycle, ids, open/close,
// resize, delete, I/O bounds and zeroing, thin blobs, destroy.
#include "blob_harness.h"
#include "format.h"

namespace tarn::test
{
namespace
{

// Checks the store's visible contract one rule at a time, with the cases run at block sizes of 512
// and 4096 bytes. A case formats a fresh 64 MiB RAM disk through the harness, acts on blobs and
// compares return codes, contents and the free-cluster count. Persistence is tested by swapping
// the disk under the harness, either after a proper unload or with a copy taken while the store
// was still loaded. The channel has to be released and blobs closed before an unload, and the
// fixture's helpers keep that order.
constexpr uint64_t mib = 1ull << 20;

class BlobStore : public ::testing::TestWithParam<uint32_t>
{
  protected:
    void SetUp() override { disk = ram_disk::make(64 * mib, GetParam()); }
    void TearDown() override
    {
        // The channel goes first, since the store waits for held channels. bs is null where a load
        // failed or the test destroyed the store, and then there is nothing to unload.
        h.free_channel();
        if (h.bs != nullptr) {
            EXPECT_EQ(h.unload(), 0);
        }
    }
    void reload_clean()
    {
        h.free_channel();
        ASSERT_EQ(h.unload(), 0);
        ASSERT_EQ(h.load(disk), 0);
    }
    // What a killed process leaves: the image as written, loaded without an unload.
    void reload_dirty()
    {
        // The copy is taken before the closes below, because a last close writes changed metadata
        // and would make the crash look like an orderly stop.
        auto image = disk->survivor(false);
        h.free_channel();
        disk->crash_after = disk->ops; // nothing more reaches the old image
        // The old store still has to be unloaded, and that gives -EBUSY while a blob is open.
        // Close results are ignored as the disk no longer takes the writes.
        for (auto *b : open_blobs) {
            h.close(b);
        }
        open_blobs.clear();
        ASSERT_EQ(h.unload(), 0);
        disk = image;
        ASSERT_EQ(h.load(disk), 0);
    }

    std::shared_ptr<ram_disk> disk;
    blob_harness h;
    // Handles that reload_dirty must close, one entry per open. A test fills it just before a
    // dirty reload and must not leave handles here that it has closed itself.
    std::vector<spdk_blob *> open_blobs;
};

INSTANTIATE_TEST_SUITE_P(BlockSizes, BlobStore, ::testing::Values(512u, 4096u));

TEST_P(BlobStore, InitReportsDefaultGeometry)
{
    ASSERT_EQ(h.init(disk), 0);
    EXPECT_EQ(spdk_bs_get_cluster_size(h.bs), mib);
    EXPECT_EQ(spdk_bs_get_page_size(h.bs), 4096u);
    EXPECT_EQ(spdk_bs_get_io_unit_size(h.bs), GetParam());
    uint64_t total = spdk_bs_total_data_cluster_count(h.bs);
    // 64 MiB holds 64 clusters of 1 MiB, so these bounds let the store keep between 1 and 8 of
    // them for itself.
    EXPECT_GT(total, 55u);
    EXPECT_LT(total, 64u);
    EXPECT_EQ(spdk_bs_free_cluster_count(h.bs), total);
}

TEST_P(BlobStore, LoadOfBlankDeviceIsEilseqAndReleasesTheDevice)
{
    EXPECT_EQ(h.load(disk), -EILSEQ);
    EXPECT_EQ(h.bs, nullptr);
    h.settle();
    EXPECT_EQ(disk->devices_destroyed, 1u);
}

TEST_P(BlobStore, BlobSurvivesCleanAndDirtyReload)
{
    ASSERT_EQ(h.init(disk), 0);
    spdk_blob_id id = h.create();
    ASSERT_NE(id, 0u);
    spdk_blob *b = h.open(id);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(h.resize(b, 3), 0);
    ASSERT_EQ(h.sync(b), 0);
    uint64_t units = 3 * mib / GetParam();
    dma_buf w(3 * mib), r(3 * mib);
    byte_pattern_fill(w.p, w.size, id);
    ASSERT_EQ(h.io(b, true, w.p, 0, units), 0);
    ASSERT_EQ(h.close(b), 0);

    for (int round = 0; round < 2; round++) {
        if (round == 0) {
            reload_clean();
        } else {
            reload_dirty();
        }
        b = h.open(id);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(spdk_blob_get_num_clusters(b), 3u);
        // Cleared so that the second round cannot pass on bytes left by the first.
        std::memset(r.p, 0, r.size);
        ASSERT_EQ(h.io(b, false, r.p, 0, units), 0);
        EXPECT_EQ(std::memcmp(w.p, r.p, w.size), 0);
        EXPECT_EQ(spdk_bs_free_cluster_count(h.bs), spdk_bs_total_data_cluster_count(h.bs) - 3);
        open_blobs = {b};
        if (round == 0) {
            ASSERT_EQ(h.close(b), 0);
            // Without this, reload_dirty in the next round would close the same handle a second
            // time.
            open_blobs.clear();
        }
    }
    ASSERT_EQ(h.close(b), 0);
    open_blobs.clear();
}

TEST_P(BlobStore, IdsAreDeterministicAndReused)
{
    ASSERT_EQ(h.init(disk), 0);
    spdk_blob_id a = h.create(1), b = h.create(1);
    // The low half of an id is the index of the blob's first metadata page. A blob has a pair of
    // pages, so the second id ends in 2 and not in 1.
    EXPECT_EQ(a, (1ull << 32) | 0);
    EXPECT_EQ(b, (1ull << 32) | 2);
    ASSERT_EQ(h.remove(a), 0);
    EXPECT_EQ(h.create(1), a); // freed id handed out again
    h.free_channel();
    ASSERT_EQ(h.destroy(), 0);
    ASSERT_EQ(h.init(disk), 0);
    EXPECT_EQ(h.create(1), a); // a new store hands out the ids of a destroyed one
}

TEST_P(BlobStore, OpenSharesTheBlobAndCountsOpens)
{
    ASSERT_EQ(h.init(disk), 0);
    spdk_blob_id id = h.create(1);
    spdk_blob *b1 = h.open(id), *b2 = h.open(id);
    ASSERT_NE(b1, nullptr);
    EXPECT_EQ(b1, b2);
    EXPECT_EQ(spdk_blob_get_id(b1), id);
    EXPECT_EQ(h.remove(id), -EBUSY);
    ASSERT_EQ(h.close(b1), 0);
    EXPECT_EQ(h.remove(id), -EBUSY); // still open once
    ASSERT_EQ(h.close(b2), 0);
    EXPECT_EQ(h.remove(id), 0);
    EXPECT_EQ(h.remove(id), -ENOENT);
    int rc = 0;
    EXPECT_EQ(h.open(id, &rc), nullptr);
    EXPECT_EQ(rc, -ENOENT);
    // Four ways to be wrong: zero, a missing high half, the odd page of a pair, and an even page
    // far beyond the device.
    for (spdk_blob_id bad : {0ull, 1ull, (1ull << 32) | 1, (1ull << 32) | 0xfffffffeull}) {
        EXPECT_EQ(h.open(bad, &rc), nullptr);
        EXPECT_EQ(rc, -ENOENT) << bad;
        EXPECT_EQ(h.remove(bad), -ENOENT) << bad;
    }
}

TEST_P(BlobStore, LastCloseWritesChangedMetadata)
{
    ASSERT_EQ(h.init(disk), 0);
    spdk_blob_id id = h.create(1);
    spdk_blob *b = h.open(id);
    ASSERT_EQ(h.resize(b, 4), 0);
    // No sync comes before this close, so the 4 clusters seen after the dirty reload can only have
    // been written by the close.
    ASSERT_EQ(h.close(b), 0);
    reload_dirty();
    b = h.open(id);
    EXPECT_EQ(spdk_blob_get_num_clusters(b), 4u);
    ASSERT_EQ(h.resize(b, 2), 0);
    open_blobs = {b};
    reload_dirty(); // never synced: the size of the last write holds
    b = h.open(id);
    EXPECT_EQ(spdk_blob_get_num_clusters(b), 4u);
    ASSERT_EQ(h.close(b), 0);
}

TEST_P(BlobStore, ResizeRules)
{
    ASSERT_EQ(h.init(disk), 0);
    spdk_blob *b = h.open(h.create(2));
    uint64_t free_before = spdk_bs_free_cluster_count(h.bs);

    // A grow beyond the free clusters changes nothing.
    EXPECT_EQ(h.resize(b, 2 + free_before + 1), -ENOSPC);
    EXPECT_EQ(spdk_blob_get_num_clusters(b), 2u);
    EXPECT_EQ(spdk_bs_free_cluster_count(h.bs), free_before);
    // A request this large must not wrap in the arithmetic and pass as a small one.
    EXPECT_EQ(h.resize(b, UINT64_MAX), -ENOSPC);

    // The present size completes inside the call.
    op_result same;
    spdk_blob_resize(b, 2, on_op, &same);
    EXPECT_TRUE(same.done);
    EXPECT_EQ(same.rc, 0);

    // A second resize while one is under way is refused.
    op_result first, second;
    // Nothing polls between the two calls, so the first resize is still under way when the second
    // arrives.
    spdk_blob_resize(b, 5, on_op, &first);
    spdk_blob_resize(b, 6, on_op, &second);
    EXPECT_TRUE(second.done);
    EXPECT_EQ(second.rc, -EBUSY);
    ASSERT_TRUE(h.wait(first));
    EXPECT_EQ(first.rc, 0);
    EXPECT_EQ(spdk_blob_get_num_clusters(b), 5u);

    // A shrink frees clusters only once it is durable.
    ASSERT_EQ(h.resize(b, 0), 0);
    // With F free at the start, growing from 2 to 5 leaves F - 3, and the shrink to 0 does not
    // change that yet. After the sync all five are back, which is F + 2. Freed earlier, a cluster
    // could go to another blob while a crash still brought back the old map.
    EXPECT_EQ(spdk_bs_free_cluster_count(h.bs), free_before - 3);
    ASSERT_EQ(h.sync(b), 0);
    EXPECT_EQ(spdk_bs_free_cluster_count(h.bs), free_before + 2);
    ASSERT_EQ(h.close(b), 0);
}

TEST_P(BlobStore, IoBoundsAndChannelLimit)
{
    spdk_bs_opts opts;
    spdk_bs_opts_init(&opts, sizeof(opts));
    opts.max_channel_ops = 4;
    ASSERT_EQ(h.init(disk, &opts), 0);
    spdk_blob *b = h.open(h.create(1));
    uint64_t units = mib / GetParam();
    dma_buf buf(mib);
    EXPECT_EQ(h.io(b, false, buf.p, units, 1), -EINVAL);
    EXPECT_EQ(h.io(b, true, buf.p, units - 1, 2), -EINVAL);
    // Offset plus length wraps to 1 here, so a check on the plain sum would take the request as in
    // range.
    EXPECT_EQ(h.io(b, false, buf.p, UINT64_MAX, 2), -EINVAL);
    op_result zero;
    // A length of zero succeeds inside the call, even with an offset past the end.
    spdk_blob_io_read(b, h.channel(), buf.p, units + 5, 0, on_op, &zero);
    EXPECT_TRUE(zero.done);
    EXPECT_EQ(zero.rc, 0);

    op_result r[5];
    // Five reads go out with no poll between them, so four fill the channel and the fifth is
    // refused at once. They may share a buffer because the contents are not checked.
    for (auto &x : r) {
        spdk_blob_io_read(b, h.channel(), buf.p, 0, 1, on_op, &x);
    }
    EXPECT_TRUE(r[4].done);
    EXPECT_EQ(r[4].rc, -ENOMEM);
    // The accepted reads must finish before r leaves scope, since their callbacks write into it.
    for (int i = 0; i < 4; i++) {
        ASSERT_TRUE(h.wait(r[i]));
        EXPECT_EQ(r[i].rc, 0);
    }
    ASSERT_EQ(h.close(b), 0);
}

TEST_P(BlobStore, IoSpanningClustersOfAFragmentedBlob)
{
    ASSERT_EQ(h.init(disk), 0);
    spdk_blob *a = h.open(h.create(0)), *b = h.open(h.create(0));
    for (uint64_t n = 1; n <= 4; n++) { // a and b interleave: a's clusters are not adjacent
        ASSERT_EQ(h.resize(a, n), 0);
        ASSERT_EQ(h.resize(b, n), 0);
    }
    uint64_t units = 4 * mib / GetParam();
    dma_buf w(4 * mib), r(4 * mib), rb(4 * mib);
    byte_pattern_fill(w.p, w.size, 7);
    // Leaves out the first and last unit so that the transfer starts and ends inside a cluster. At
    // 4096 bytes it covers units 1 to 1022 and crosses cluster borders at 256, 512 and 768.
    ASSERT_EQ(h.io(a, true, w.p, 1, units - 2), 0);
    ASSERT_EQ(h.io(a, false, r.p, 1, units - 2), 0);
    EXPECT_EQ(std::memcmp(w.p, r.p, (units - 2) * GetParam()), 0);
    ASSERT_EQ(h.io(b, false, rb.p, 0, units), 0);
    std::vector<uint8_t> zeros(4 * mib, 0);
    EXPECT_EQ(std::memcmp(rb.p, zeros.data(), zeros.size()), 0); // b saw none of a's bytes
    ASSERT_EQ(h.close(a), 0);
    ASSERT_EQ(h.close(b), 0);
}

TEST_P(BlobStore, NewBlobReadsZerosWhereADeletedOneWrote)
{
    ASSERT_EQ(h.init(disk), 0);
    uint64_t total = spdk_bs_total_data_cluster_count(h.bs);
    // Taking the whole store means the second blob has no choice but to reuse the clusters written
    // here.
    spdk_blob_id id = h.create(total);
    spdk_blob *b = h.open(id);
    uint64_t units = mib / GetParam();
    dma_buf buf(mib);
    byte_pattern_fill(buf.p, buf.size, 1);
    for (uint64_t c = 0; c < total; c++) {
        ASSERT_EQ(h.io(b, true, buf.p, c * units, units), 0);
    }
    ASSERT_EQ(h.close(b), 0);
    ASSERT_EQ(h.remove(id), 0);
    b = h.open(h.create(total));
    ASSERT_NE(b, nullptr);
    std::vector<uint8_t> zeros(mib, 0);
    for (uint64_t c = 0; c < total; c++) {
        ASSERT_EQ(h.io(b, false, buf.p, c * units, units), 0);
        ASSERT_EQ(std::memcmp(buf.p, zeros.data(), mib), 0) << c;
    }
    ASSERT_EQ(h.close(b), 0);
}

TEST_P(BlobStore, StoreOfNClustersHoldsNOneClusterBlobs)
{
    spdk_bs_opts opts;
    spdk_bs_opts_init(&opts, sizeof(opts));
    opts.cluster_sz = 16 * 1024;
    ASSERT_EQ(h.init(disk, &opts), 0);
    uint64_t total = spdk_bs_total_data_cluster_count(h.bs);
    ASSERT_GT(total, 1000u);
    // At 16 KiB a cluster there are up to 4096 of them, so metadata room must not run out before
    // the clusters do.
    for (uint64_t i = 0; i < total; i++) {
        int rc = 0;
        ASSERT_NE(h.create(1, false, &rc), 0u) << i << " rc " << rc;
    }
    EXPECT_EQ(spdk_bs_free_cluster_count(h.bs), 0u);
    int rc = 0;
    EXPECT_EQ(h.create(1, false, &rc), 0u);
    EXPECT_EQ(rc, -ENOSPC);
    reload_dirty();
    EXPECT_EQ(spdk_bs_free_cluster_count(h.bs), 0u);
}

// A metadata page carries nothing but what it records: a tombstone written after a root with
// many extents holds zeros past its header, whatever buffer the store built it in.
TEST_P(BlobStore, TombstoneHoldsNothingOfTheRootBeforeIt)
{
    spdk_bs_opts opts;
    spdk_bs_opts_init(&opts, sizeof(opts));
    opts.cluster_sz = 16 * 1024;
    ASSERT_EQ(h.init(disk, &opts), 0);
    constexpr uint64_t extents = 200;
    std::vector<spdk_blob_id> small;
    for (uint64_t i = 0; i < 2 * extents; i++) {
        small.push_back(h.create(1));
    }
    // Of 400 one-cluster blobs, numbers 0, 2, 4 up to 398 go, which leaves 200 holes with a used
    // cluster between neighbours.
    for (uint64_t i = 0; i < 2 * extents; i += 2) {
        ASSERT_EQ(h.remove(small[i]), 0);
    }
    spdk_blob_id fragmented = h.create(extents); // every other cluster: one extent each
    ASSERT_NE(fragmented, 0u);
    ASSERT_EQ(h.remove(fragmented), 0);

    const auto *sb = reinterpret_cast<const tarn::blob::super_block *>(disk->live.data());
    const uint64_t pair_page = fragmented & 0xffffffffu;
    int tombstones = 0;
    // Both pages of the pair are looked at because the tombstone may be in either. The other may
    // hold an older record, so exactly one tombstone is expected.
    for (uint64_t slot = 0; slot < 2; slot++) {
        const uint8_t *page =
            &disk->live[(sb->md_start_page + pair_page + slot) * tarn::blob::page_bytes];
        if (tarn::blob::md_page_check(page, sb->store_id) != tarn::blob::md_kind_tombstone) {
            continue;
        }
        tombstones++;
        const auto *root = reinterpret_cast<const tarn::blob::md_root_page *>(page);
        EXPECT_EQ(root->num_clusters, 0u);
        EXPECT_EQ(root->total_extents, 0u);
        const size_t after = offsetof(tarn::blob::md_root_page, extents);
        size_t nonzero = 0;
        // Counting first gives one report for the page and not one for each stray byte.
        for (size_t i = after; i < tarn::blob::page_bytes; i++) {
            nonzero += page[i] != 0;
        }
        EXPECT_EQ(nonzero, 0u) << "bytes of an earlier page in the tombstone";
    }
    EXPECT_EQ(tombstones, 1);
}

TEST_P(BlobStore, ThinBlobReadsZerosAndClaimsAtFirstWrite)
{
    ASSERT_EQ(h.init(disk), 0);
    uint64_t free_before = spdk_bs_free_cluster_count(h.bs);
    spdk_blob_id id = h.create(8, true);
    spdk_blob *b = h.open(id);
    EXPECT_EQ(spdk_blob_get_num_clusters(b), 8u);
    EXPECT_EQ(spdk_bs_free_cluster_count(h.bs), free_before);
    uint64_t units = mib / GetParam();
    dma_buf w(mib), r(mib);
    // Filled with 0xff so that the zeros must come from the read itself.
    std::memset(r.p, 0xff, r.size);
    ASSERT_EQ(h.io(b, false, r.p, 3 * units, units), 0);
    std::vector<uint8_t> zeros(mib, 0);
    EXPECT_EQ(std::memcmp(r.p, zeros.data(), mib), 0);
    byte_pattern_fill(w.p, w.size, 3);
    // Two units inside cluster 3 claim that one cluster, so the free count drops by 1 and not by
    // 8.
    ASSERT_EQ(h.io(b, true, w.p, 3 * units + 1, 2), 0);
    EXPECT_EQ(spdk_bs_free_cluster_count(h.bs), free_before - 1);
    open_blobs = {b};
    reload_dirty(); // the claim was durable before the write completed
    b = h.open(id);
    ASSERT_EQ(h.io(b, false, r.p, 3 * units, units), 0);
    EXPECT_EQ(std::memcmp(r.p + GetParam(), w.p, 2 * GetParam()), 0);
    // Unit 0 of the claimed cluster was not written, so it must still read as zero next to the new
    // data.
    EXPECT_EQ(r.p[0], 0);
    EXPECT_EQ(spdk_bs_free_cluster_count(h.bs), free_before - 1);
    ASSERT_EQ(h.close(b), 0);
}

TEST_P(BlobStore, DestroyRefusesOpenBlobsThenErasesAndWaitsForChannels)
{
    ASSERT_EQ(h.init(disk), 0);
    spdk_blob *b = h.open(h.create(1));
    EXPECT_EQ(h.destroy(), -EBUSY);
    EXPECT_EQ(h.unload(), -EBUSY);
    ASSERT_EQ(h.close(b), 0);
    spdk_io_channel *ch = h.channel();
    ASSERT_NE(ch, nullptr);
    op_result r;
    // Called directly, not through h.destroy, so the test can see the operation pending while the
    // channel is held.
    spdk_bs_destroy(h.bs, on_op, &r);
    h.settle();
    EXPECT_FALSE(r.done); // a channel is still held
    h.free_channel();
    ASSERT_TRUE(h.wait(r));
    EXPECT_EQ(r.rc, 0);
    // The store is gone, and TearDown would otherwise unload it again.
    h.bs = nullptr;
    h.settle();
    EXPECT_EQ(disk->devices_destroyed, 1u);
    EXPECT_EQ(h.load(disk), -EILSEQ);
}

TEST_P(BlobStore, StoreLargerThanTheDeviceIsRefused)
{
    ASSERT_EQ(h.init(disk), 0);
    ASSERT_EQ(h.unload(), 0);
    auto small = disk->survivor(false);
    // The copy keeps its superblock but has half the blocks, so the recorded store no longer fits.
    small->blocks /= 2;
    small->live.resize(small->blocks * small->blocklen);
    small->durable = small->live;
    EXPECT_EQ(h.load(small), -EINVAL);
    auto other_unit = ram_disk::make(64 * mib, GetParam() == 512 ? 4096 : 512);
    other_unit->live = disk->live;
    EXPECT_EQ(h.load(other_unit), -EINVAL);
    // The untouched disk still loads, so the refusals came from the changed size and block size
    // and not from a bad image.
    EXPECT_EQ(h.load(disk), 0);
}

TEST_P(BlobStore, BadOptionsAndTinyDevicesAreRefused)
{
    spdk_bs_opts opts;
    spdk_bs_opts_init(&opts, sizeof(opts));
    // 4608 is a multiple of 512 but not of the 4096-byte page.
    opts.cluster_sz = 4096 + 512;
    EXPECT_EQ(h.init(disk, &opts), -EINVAL);
    EXPECT_EQ(h.init(ram_disk::make(64 * 1024, GetParam())), -ENOSPC);
    h.settle();
    EXPECT_EQ(disk->devices_destroyed, 1u);
}

} // namespace
} // namespace tarn::test
