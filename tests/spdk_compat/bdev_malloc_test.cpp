// The bdev core on the RAM module: geometry, I/O round trips, completion from the poller,
// refusals at submit, the record pool, and removal events to every opener.
#include "bdev_fixture.h"

#include <array>
#include <cstring>
#include <string>

#include "spdk/env.h"

using namespace tarn::test;

namespace
{

// Malloc0: a RAM disk of `blocks` blocks of 512 bytes.
template <uint64_t blocks>
class malloc_fixture : public bdev_fixture
{
  protected:
    // A fatal failure here keeps GoogleTest from running the test body, so no test has to check
    // again that Malloc0 exists.
    void SetUp() override
    {
        bdev_fixture::SetUp();
        ASSERT_EQ(load_text(bdev_config(
                      R"({"method":"bdev_malloc_create","params":{"name":"Malloc0","num_blocks":)" +
                      std::to_string(blocks) + R"(,"block_size":512}})")),
                  0);
    }
};

// The disk has blocks 0 to 255, 128 KiB in all. The out-of-range cases count on that size.
class malloc_bdev : public malloc_fixture<256>
{
};

TEST_F(malloc_bdev, GeometryAndLookup)
{
    spdk_bdev *bdev = spdk_bdev_get_by_name("Malloc0");
    ASSERT_NE(bdev, nullptr);
    EXPECT_STREQ(spdk_bdev_get_name(bdev), "Malloc0");
    EXPECT_EQ(spdk_bdev_get_block_size(bdev), 512u);
    EXPECT_EQ(spdk_bdev_get_num_blocks(bdev), 256u);
    EXPECT_EQ(spdk_bdev_get_by_name("Malloc1"), nullptr);
    EXPECT_TRUE(spdk_bdev_io_type_supported(bdev, SPDK_BDEV_IO_TYPE_UNMAP));
    EXPECT_FALSE(spdk_bdev_io_type_supported(bdev, SPDK_BDEV_IO_TYPE_RESET));
}

// One pass over blocks 10 to 17: write all eight, unmap 10 and 11, write zeroes to 16 and 17, then
// read all eight back. Blocks 12 to 15 must still hold the pattern, which shows that both zeroing
// calls kept to their ranges.
TEST_F(malloc_bdev, WriteReadUnmapWriteZeroesFlush)
{
    open_bdev o("Malloc0", *threads_);
    ASSERT_EQ(o.rc, 0);
    ASSERT_NE(o.ch, nullptr);
    auto *buf = static_cast<uint8_t *>(spdk_dma_zmalloc(8 * 512, 4096, nullptr));
    auto *back = static_cast<uint8_t *>(spdk_dma_zmalloc(8 * 512, 4096, nullptr));
    for (int i = 0; i < 8 * 512; i++) {
        // The value steps by 7 modulo 256, so just one byte in each run of 256 is zero, and a
        // zeroed block cannot pass for a written one.
        buf[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    io_result w, r;
    ASSERT_EQ(spdk_bdev_write_blocks(o.desc, o.ch, buf, 10, 8, io_result_cb, &w), 0);
    // Nothing has polled since the submit, so the flag can be set here only if the submit itself
    // ran the callback.
    EXPECT_FALSE(w.done) << "completion ran inside the submit call";
    ASSERT_TRUE(wait_io(w));
    ASSERT_EQ(spdk_bdev_read_blocks(o.desc, o.ch, back, 10, 8, io_result_cb, &r), 0);
    ASSERT_TRUE(wait_io(r));
    EXPECT_EQ(memcmp(buf, back, 8 * 512), 0);

    io_result u, wz, f, r2;
    ASSERT_EQ(spdk_bdev_unmap_blocks(o.desc, o.ch, 10, 2, io_result_cb, &u), 0);
    ASSERT_TRUE(wait_io(u));
    ASSERT_EQ(spdk_bdev_write_zeroes_blocks(o.desc, o.ch, 16, 2, io_result_cb, &wz), 0);
    ASSERT_TRUE(wait_io(wz));
    ASSERT_EQ(spdk_bdev_flush_blocks(o.desc, o.ch, 0, 256, io_result_cb, &f), 0);
    ASSERT_TRUE(wait_io(f));
    // The buffer still holds the pattern from the first read, so any zeros found below must have
    // come from this read.
    ASSERT_EQ(spdk_bdev_read_blocks(o.desc, o.ch, back, 10, 8, io_result_cb, &r2), 0);
    ASSERT_TRUE(wait_io(r2));
    std::array<uint8_t, 1024> zeros{};
    EXPECT_EQ(memcmp(back, zeros.data(), 1024), 0) << "unmapped blocks are not zero";
    // The read began at block 10, so byte 1024 of the buffer is the start of block 12, and 2048
    // bytes reach the end of block 15. Byte 3072 is likewise the start of block 16.
    EXPECT_EQ(memcmp(back + 1024, buf + 1024, 2048), 0) << "unmap or zeroes went too far";
    EXPECT_EQ(memcmp(back + 3072, zeros.data(), 1024), 0) << "write-zeroes blocks are not zero";
    spdk_dma_free(buf);
    spdk_dma_free(back);
}

// An 8 MiB disk: ranges that cover whole huge pages of its memory and end inside others.
class malloc_bdev_large : public malloc_fixture<16384>
{
  protected:
    // The base's template parameter is not a member that tests can name, so the count is repeated
    // here. It must equal the template argument, or the buffers and ranges no longer fit the disk.
    static constexpr uint64_t blocks = 16384;
};

// Every block of the range reads zeros and every block around it keeps its bytes, whatever the
// range's size and position against the pages of the disk's memory.
TEST_F(malloc_bdev_large, ZeroedRangesReadZerosAndNothingAroundThemChanges)
{
    struct zero_case {
        const char *what;
        // Chooses the call under test: true for unmap, false for write-zeroes.
        bool unmap;
        uint64_t offset_blocks;
        uint64_t num_blocks;
    };
    // Offsets and lengths are in 512-byte blocks. With 4 KiB pages of 8 blocks, the range 9 + 61
    // covers blocks 9 to 69: pages 2 to 7 whole, and parts of pages 1 and 8.
    const zero_case cases[] = {
        {"a few blocks", true, 7, 3},
        {"pages inside one huge page", false, 9, 61},
        {"one unaligned MiB", true, 4097, 2048},
        {"5 MiB with ragged ends", false, 1027, 10240},
        {"5 MiB with ragged ends", true, 3, 10301},
        {"all but the first and last block", false, 1, blocks - 2},
        {"the whole disk", true, 0, blocks},
    };
    open_bdev o("Malloc0", *threads_);
    ASSERT_EQ(o.rc, 0);
    const uint64_t bytes = blocks * 512;
    auto *pattern = static_cast<uint8_t *>(spdk_dma_zmalloc(bytes, 4096, nullptr));
    auto *back = static_cast<uint8_t *>(spdk_dma_zmalloc(bytes, 4096, nullptr));
    ASSERT_NE(pattern, nullptr);
    ASSERT_NE(back, nullptr);
    for (uint64_t i = 0; i < bytes; i++) {
        // Values run from 1 to 251 and are never zero, so a zero read back always means a zeroed
        // byte. As 251 does not divide 512, neighbouring blocks differ, and data put in the wrong
        // block shows up.
        pattern[i] = static_cast<uint8_t>(i % 251 + 1);
    }
    for (const zero_case &c : cases) {
        SCOPED_TRACE(c.what);
        io_result w, z, r;
        // Rewriting the whole disk wipes out the zeros of the case before, so each case starts
        // from the full pattern.
        ASSERT_EQ(spdk_bdev_write_blocks(o.desc, o.ch, pattern, 0, blocks, io_result_cb, &w), 0);
        ASSERT_TRUE(wait_io(w));
        ASSERT_EQ((c.unmap ? spdk_bdev_unmap_blocks : spdk_bdev_write_zeroes_blocks)(
                      o.desc, o.ch, c.offset_blocks, c.num_blocks, io_result_cb, &z),
                  0);
        ASSERT_TRUE(wait_io(z));
        ASSERT_EQ(spdk_bdev_read_blocks(o.desc, o.ch, back, 0, blocks, io_result_cb, &r), 0);
        ASSERT_TRUE(wait_io(r));
        // The zeroed bytes form the half-open range from first to end. For offset 7 and 3 blocks
        // that is 3584 up to, but not including, 5120.
        const uint64_t first = c.offset_blocks * 512;
        const uint64_t end = (c.offset_blocks + c.num_blocks) * 512;
        // The value bytes, one past the last index, means no mismatch. The loop stops at the first
        // wrong byte, so a bad case reports one position instead of millions of failures.
        uint64_t wrong = bytes;
        for (uint64_t i = 0; i < bytes && wrong == bytes; i++) {
            const uint8_t want = i >= first && i < end ? 0 : pattern[i];
            if (back[i] != want) {
                wrong = i;
            }
        }
        EXPECT_EQ(wrong, bytes) << "byte " << wrong << " is wrong";
    }
    spdk_dma_free(pattern);
    spdk_dma_free(back);
}

// Writes blocks 100 to 103 from pieces of 512, 1024 and 512 bytes and reads them into pieces of
// 1536 and 512. The piece boundaries differ on purpose: x must receive a followed by b, and y must
// receive c.
TEST_F(malloc_bdev, VectoredRoundTrip)
{
    open_bdev o("Malloc0", *threads_);
    std::vector<uint8_t> a(512, 0xa1), b(1024, 0xb2), c(512, 0xc3);
    iovec out[3] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}};
    io_result w;
    ASSERT_EQ(spdk_bdev_writev_blocks(o.desc, o.ch, out, 3, 100, 4, io_result_cb, &w), 0);
    ASSERT_TRUE(wait_io(w));
    std::vector<uint8_t> x(1536), y(512);
    iovec in[2] = {{x.data(), x.size()}, {y.data(), y.size()}};
    io_result r;
    ASSERT_EQ(spdk_bdev_readv_blocks(o.desc, o.ch, in, 2, 100, 4, io_result_cb, &r), 0);
    ASSERT_TRUE(wait_io(r));
    EXPECT_EQ(memcmp(x.data(), a.data(), 512), 0);
    EXPECT_EQ(memcmp(x.data() + 512, b.data(), 1024), 0);
    EXPECT_EQ(memcmp(y.data(), c.data(), 512), 0);
}

TEST_F(malloc_bdev, RefusedAtSubmit)
{
    open_bdev rw("Malloc0", *threads_);
    open_bdev ro("Malloc0", *threads_, false);
    std::vector<uint8_t> buf(4096);
    iovec short_iov = {buf.data(), 512};
    // Shared by every refused submit, so a callback from any one of them would set done.
    io_result never;
    struct refusal {
        const char *what;
        int got;
        int want;
    };
    // The calls run while this array is initialised, and the loop only compares stored results.
    // Both 255 + 2 and 200 + 57 end at 257, one past the 256 blocks. UINT64_MAX + 2 wraps round to
    // 1, which a plain test of the sum would let through.
    const refusal cases[] = {
        {"past the end",
         spdk_bdev_read_blocks(rw.desc, rw.ch, buf.data(), 255, 2, io_result_cb, &never), -EINVAL},
        {"offset overflow",
         spdk_bdev_read_blocks(rw.desc, rw.ch, buf.data(), UINT64_MAX, 2, io_result_cb, &never),
         -EINVAL},
        {"unmap past the end",
         spdk_bdev_unmap_blocks(rw.desc, rw.ch, 200, 57, io_result_cb, &never), -EINVAL},
        {"vector shorter than the blocks",
         spdk_bdev_readv_blocks(rw.desc, rw.ch, &short_iov, 1, 0, 2, io_result_cb, &never),
         -EINVAL},
        {"write through a read-only opener",
         spdk_bdev_write_blocks(ro.desc, ro.ch, buf.data(), 0, 1, io_result_cb, &never), -EBADF},
        {"unmap through a read-only opener",
         spdk_bdev_unmap_blocks(ro.desc, ro.ch, 0, 1, io_result_cb, &never), -EBADF},
    };
    for (const refusal &c : cases) {
        EXPECT_EQ(c.got, c.want) << c.what;
    }
    // A completion would arrive through polling, so the threads are drained before the flag is
    // read.
    threads_->poll_until_idle();
    EXPECT_FALSE(never.done);
    spdk_bdev_desc *desc = nullptr;
    EXPECT_EQ(spdk_bdev_open_ext(
                  "nope", true, [](spdk_bdev_event_type, spdk_bdev *, void *) {}, nullptr, &desc),
              -ENODEV);
    // The bdev exists and the name is right; the missing event callback alone causes the refusal.
    EXPECT_EQ(spdk_bdev_open_ext("Malloc0", true, nullptr, nullptr, &desc), -EINVAL);
}

// The entry is queued by address, so this object must outlive the wait.
struct wait_ctx {
    bool called = false;
    spdk_bdev_io_wait_entry entry{};
};

TEST_F(malloc_bdev, EmptyPoolRefusesThenWaitsForARecord)
{
    open_bdev o("Malloc0", *threads_);
    std::vector<uint8_t> buf(512);
    // Sized once before the loop, because each accepted read keeps a pointer to its element until
    // it completes.
    std::vector<io_result> results(2000);
    size_t accepted = 0;
    int rc = 0;
    // Nothing polls inside this loop, so no read completes and no record returns to the pool. The
    // pool must run dry before 2000 reads, or rc stays 0 and the check below fails.
    while (accepted < results.size()) {
        rc =
            spdk_bdev_read_blocks(o.desc, o.ch, buf.data(), 0, 1, io_result_cb, &results[accepted]);
        if (rc != 0) {
            break;
        }
        accepted++;
    }
    EXPECT_EQ(rc, -ENOMEM);
    EXPECT_GE(accepted, 512u);
    wait_ctx w;
    w.entry.bdev = spdk_bdev_get_by_name("Malloc0");
    w.entry.cb_fn = [](void *arg) { static_cast<wait_ctx *>(arg)->called = true; };
    w.entry.cb_arg = &w;
    // This must follow the -ENOMEM with no poll between: SPDK takes a waiter only while the pool
    // is empty. The polling below then completes reads, which frees records and lets the waiter
    // run.
    ASSERT_EQ(spdk_bdev_queue_io_wait(w.entry.bdev, o.ch, &w.entry), 0);
    ASSERT_TRUE(poll_for([&] { return w.called; }));
    for (size_t i = 0; i < accepted; i++) {
        EXPECT_TRUE(results[i].done && results[i].success);
    }
}

// Each opener learns of the removal on its own thread and closes there; the delete completes
// only after the last close.
struct remove_opener {
    // Filled in by the open call and read back by the event callback, which needs it to close.
    spdk_bdev_desc *desc = nullptr;
    spdk_thread *event_thread = nullptr;
    int events = 0;
};

void close_on_remove(spdk_bdev_event_type type, spdk_bdev *, void *ctx)
{
    auto *o = static_cast<remove_opener *>(ctx);
    if (type == SPDK_BDEV_EVENT_REMOVE) {
        o->events++;
        o->event_thread = spdk_get_thread();
        spdk_bdev_close(o->desc);
    }
}

TEST_F(malloc_bdev, DeleteSendsRemoveToEveryOpenerOnItsThread)
{
    remove_opener a, b;
    // A fatal assertion inside the lambda leaves only the lambda, not the test.
    threads_->run_on(0, [&] {
        ASSERT_EQ(spdk_bdev_open_ext("Malloc0", true, close_on_remove, &a, &a.desc), 0);
    });
    threads_->run_on(1, [&] {
        ASSERT_EQ(spdk_bdev_open_ext("Malloc0", false, close_on_remove, &b, &b.desc), 0);
    });
    // The event counts are read straight after this call with no further polling, so the test
    // relies on the delete having finished when load_text returns.
    ASSERT_EQ(
        load_text(bdev_config(R"({"method":"bdev_malloc_delete","params":{"name":"Malloc0"}})")),
        0);
    EXPECT_EQ(a.events, 1);
    EXPECT_EQ(b.events, 1);
    EXPECT_EQ(a.event_thread, (*threads_)[0]);
    EXPECT_EQ(b.event_thread, (*threads_)[1]);
    EXPECT_EQ(spdk_bdev_get_by_name("Malloc0"), nullptr);
    // The name is free again.
    EXPECT_EQ(load_text(bdev_config(R"({"method":"bdev_malloc_create","params":{"name":"Malloc0",)"
                                    R"("num_blocks":8,"block_size":4096}})")),
              0);
}

TEST_F(malloc_bdev, FiniRemovesWhatTheConfigurationCreated)
{
    ASSERT_EQ(load_text(bdev_config(R"({"method":"bdev_malloc_create","params":{"name":"Malloc1",)"
                                    R"("num_blocks":8,"block_size":4096}})")),
              0);
    // Shutdown is asynchronous, so this result has to stay alive until the polling below sees it
    // set.
    op_result done;
    spdk_subsystem_fini(on_fini, &done);
    ASSERT_TRUE(poll_for([&] { return done.done; }));
    EXPECT_EQ(spdk_bdev_get_by_name("Malloc0"), nullptr);
    EXPECT_EQ(spdk_bdev_get_by_name("Malloc1"), nullptr);
    // An empty list is the stronger check: it also catches a bdev under some other name.
    EXPECT_EQ(spdk_bdev_first(), nullptr);
}

} // namespace
