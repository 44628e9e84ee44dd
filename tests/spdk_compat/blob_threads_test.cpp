// Metadata on one SPDK thread, I/O through a channel on another, each polled by its own POSIX
// thread: resizes (which freeze and swap the cluster map), syncs, creates and deletes run while
// reads and writes go on. Meant to run under ThreadSanitizer as well.
#include <atomic>
#include <thread>

#include "blob_harness.h"

namespace tarn::test
{
namespace
{

constexpr uint64_t cluster_bytes = 64 * 1024;
constexpr uint32_t unit_bytes = 4096;
constexpr uint64_t base_clusters = 4; // I/O stays within these; resizes never go below

struct io_side {
    spdk_thread *thread;
    spdk_blob_store *bs;
    spdk_blob *blob;
    std::atomic<bool> md_done{false};
    std::atomic<bool> io_done{false};
    std::atomic<int> failures{0};
    std::atomic<uint64_t> ios{0};
};

void io_main(io_side *s)
{
    spdk_set_thread(s->thread);
    spdk_io_channel *ch = spdk_bs_alloc_io_channel(s->bs);
    dma_buf w(unit_bytes), r(unit_bytes);
    uint64_t units = base_clusters * cluster_bytes / unit_bytes;
    for (uint64_t i = 0; !s->md_done.load() || i < 200; i++) {
        uint64_t unit = (i * 7) % units;
        byte_pattern_fill(w.p, unit_bytes, i);
        op_result wr, rd;
        spdk_blob_io_write(s->blob, ch, w.p, unit, 1, on_op, &wr);
        while (!wr.done) {
            spdk_thread_poll(s->thread, 0, 0);
        }
        spdk_blob_io_read(s->blob, ch, r.p, unit, 1, on_op, &rd);
        while (!rd.done) {
            spdk_thread_poll(s->thread, 0, 0);
        }
        if (wr.rc != 0 || rd.rc != 0 || std::memcmp(w.p, r.p, unit_bytes) != 0) {
            s->failures++;
        }
        s->ios++;
    }
    spdk_bs_free_io_channel(ch);
    for (int i = 0; i < 1000; i++) {
        spdk_thread_poll(s->thread, 0, 0);
    }
    s->io_done.store(true);
}

TEST(BlobThreads, MetadataAndIoOnDifferentThreads)
{
    blob_harness h(2);
    spdk_bs_opts opts;
    spdk_bs_opts_init(&opts, sizeof(opts));
    opts.cluster_sz = cluster_bytes;
    auto disk = ram_disk::make(32 << 20, unit_bytes);
    ASSERT_EQ(h.init(disk, &opts), 0);
    spdk_blob_id id = h.create(base_clusters);
    spdk_blob *blob = h.open(id);
    ASSERT_NE(blob, nullptr);

    io_side s;
    s.thread = h.threads()[1];
    s.bs = h.bs;
    s.blob = blob;
    std::thread io(io_main, &s);

    // Only the md thread is polled here; thread 1 belongs to the I/O POSIX thread.
    auto md_wait = [&](op_result &r) {
        while (!r.done) {
            spdk_thread_poll(h.md_thread(), 0, 0);
        }
        return r.rc;
    };
    for (int round = 0; round < 20; round++) {
        op_result grow, shrink, sync, made;
        spdk_blob_resize(blob, base_clusters + 1 + round % 5, on_op, &grow);
        EXPECT_EQ(md_wait(grow), 0);
        spdk_blob_sync_md(blob, on_op, &sync);
        EXPECT_EQ(md_wait(sync), 0);
        spdk_blob_resize(blob, base_clusters, on_op, &shrink);
        EXPECT_EQ(md_wait(shrink), 0);
        spdk_blob_opts bo;
        spdk_blob_opts_init(&bo, sizeof(bo));
        bo.num_clusters = 1;
        spdk_bs_create_blob_ext(h.bs, &bo, on_id, &made);
        EXPECT_EQ(md_wait(made), 0);
        op_result del;
        spdk_bs_delete_blob(h.bs, made.id, on_op, &del);
        EXPECT_EQ(md_wait(del), 0);
    }
    s.md_done.store(true);
    while (!s.io_done.load()) {
        spdk_thread_poll(h.md_thread(), 0, 0);
    }
    io.join();
    EXPECT_EQ(s.failures.load(), 0);
    EXPECT_GE(s.ios.load(), 200u);
    ASSERT_EQ(h.close(blob), 0);
    ASSERT_EQ(h.unload(), 0);
}

} // namespace
} // namespace tarn::test
