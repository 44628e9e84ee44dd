// The blobstore device over a bdev: geometry, I/O through its channels with the blobstore's
// completion convention, several devices on one bdev, retry when the channel's pool is empty.
#include "bdev_fixture.h"

#include <cstring>

#include "spdk/blob.h"
#include "spdk/blob_bdev.h"
#include "spdk/env.h"

using namespace tarn::test;

namespace
{

// Drives blobstore devices opened on a 1024-block memory bdev. Each operation has its own record:
// prepare ties it to a channel and to the callback, the device call submits it, and the test polls
// until the callback has stored the error, channel and thread. The device works with the arguments
// inside that record, so it must stay where it is until the operation is done. Channels are
// destroyed before their device, and remove events are counted in a global that SetUp clears.
struct dev_op {
    bool done = false;
    // Neither success nor a negative errno, so an operation whose callback never ran cannot pass
    // for either.
    int bserrno = 1;
    spdk_io_channel *channel_seen = nullptr;
    spdk_thread *thread_seen = nullptr;
    spdk_bs_dev_cb_args args{};
};

void dev_op_done(spdk_io_channel *channel, void *cb_arg, int bserrno)
{
    auto *op = static_cast<dev_op *>(cb_arg);
    op->done = true;
    op->bserrno = bserrno;
    op->channel_seen = channel;
    op->thread_seen = spdk_get_thread();
}

// Stores the record's own address in its arguments. A record must not be copied or moved between
// this call and its completion.
void prepare(dev_op &op, spdk_io_channel *ch)
{
    op.args.cb_fn = dev_op_done;
    op.args.channel = ch;
    op.args.cb_arg = &op;
}

int g_remove_events;

void count_events(spdk_bdev_event_type type, spdk_bdev *, void *)
{
    // The comparison adds 1 for a removal and 0 for any other event.
    g_remove_events += type == SPDK_BDEV_EVENT_REMOVE;
}

class blob_bdev : public bdev_fixture
{
  protected:
    void SetUp() override
    {
        bdev_fixture::SetUp();
        // The counter outlives a single test when several run in one process.
        g_remove_events = 0;
        ASSERT_EQ(
            load_text(bdev_config(R"({"method":"bdev_malloc_create","params":)"
                                  R"({"name":"Malloc0","num_blocks":1024,"block_size":4096}})")),
            0);
    }

    // If polling gives up, the returned value is still the initial 1, so the caller's comparison
    // fails too.
    int run(dev_op &op)
    {
        EXPECT_TRUE(poll_for([&] { return op.done; }));
        return op.bserrno;
    }
};

TEST_F(blob_bdev, UnknownNameIsNoDevice)
{
    // A non-null start value that is never dereferenced; it makes visible that the failed call
    // sets the pointer to null.
    spdk_bs_dev *dev = reinterpret_cast<spdk_bs_dev *>(1);
    EXPECT_EQ(spdk_bdev_create_bs_dev_ext("Nvme0n1", count_events, nullptr, &dev), -ENODEV);
    EXPECT_EQ(dev, nullptr);
}

TEST_F(blob_bdev, GeometryAndIoRoundTrip)
{
    spdk_bs_dev *dev = nullptr;
    ASSERT_EQ(spdk_bdev_create_bs_dev_ext("Malloc0", count_events, nullptr, &dev), 0);
    EXPECT_EQ(dev->blocklen, 4096u);
    EXPECT_EQ(dev->blockcnt, 1024u);
    EXPECT_STREQ(spdk_bdev_get_name(dev->get_base_bdev(dev)), "Malloc0");
    spdk_io_channel *ch = dev->create_channel(dev);
    ASSERT_NE(ch, nullptr);

    auto *buf = static_cast<uint8_t *>(spdk_dma_zmalloc(3 * 4096, 4096, nullptr));
    auto *back = static_cast<uint8_t *>(spdk_dma_zmalloc(3 * 4096, 4096, nullptr));
    memset(buf, 0x5a, 3 * 4096);
    dev_op w, r;
    prepare(w, ch);
    dev->write(dev, ch, buf, 7, 3, &w.args);
    // Submitting does not run the callback; it comes during a later poll, on the thread that
    // submitted.
    EXPECT_FALSE(w.done);
    ASSERT_EQ(run(w), 0);
    EXPECT_EQ(w.channel_seen, ch);
    EXPECT_EQ(w.thread_seen, (*threads_)[0]);
    prepare(r, ch);
    // The two pieces differ in size, one block and two, and together make up the three blocks
    // requested.
    iovec iov[2] = {{back, 4096}, {back + 4096, 2 * 4096}};
    dev->readv(dev, ch, iov, 2, 7, 3, &r.args);
    ASSERT_EQ(run(r), 0);
    EXPECT_EQ(memcmp(buf, back, 3 * 4096), 0);

    dev_op u, z, f, r2;
    prepare(u, ch);
    // Blocks 7 and 9 are cleared in two different ways while block 8 between them keeps its 0x5a
    // bytes. The read of all three below shows that neither operation reached its neighbour.
    dev->unmap(dev, ch, 7, 1, &u.args);
    ASSERT_EQ(run(u), 0);
    prepare(z, ch);
    dev->write_zeroes(dev, ch, 9, 1, &z.args);
    ASSERT_EQ(run(z), 0);
    prepare(f, ch);
    dev->flush(dev, ch, &f.args);
    ASSERT_EQ(run(f), 0);
    prepare(r2, ch);
    dev->read(dev, ch, back, 7, 3, &r2.args);
    ASSERT_EQ(run(r2), 0);
    std::vector<uint8_t> zeros(4096, 0);
    EXPECT_EQ(memcmp(back, zeros.data(), 4096), 0);
    EXPECT_EQ(memcmp(back + 4096, buf, 4096), 0);
    EXPECT_EQ(memcmp(back + 8192, zeros.data(), 4096), 0);

    dev_op bad;
    prepare(bad, ch);
    // Block 1023 is the last one, so two blocks run one past the end. The device calls return
    // nothing, and the error arrives through the callback.
    dev->read(dev, ch, back, 1023, 2, &bad.args);
    EXPECT_EQ(run(bad), -EINVAL);

    dev->destroy_channel(dev, ch);
    dev->destroy(dev);
    threads_->poll_until_idle();
    spdk_dma_free(buf);
    spdk_dma_free(back);
}

TEST_F(blob_bdev, TwoDevicesOnOneBdevAndDestroyReleasesTheOpen)
{
    spdk_bs_dev *a = nullptr, *b = nullptr;
    ASSERT_EQ(spdk_bdev_create_bs_dev_ext("Malloc0", count_events, nullptr, &a), 0);
    ASSERT_EQ(spdk_bdev_create_bs_dev_ext("Malloc0", count_events, nullptr, &b), 0);
    spdk_io_channel *cha = a->create_channel(a);
    std::vector<uint8_t> buf(4096, 0x11), back(4096);
    dev_op w;
    prepare(w, cha);
    a->write(a, cha, buf.data(), 3, 1, &w.args);
    ASSERT_EQ(run(w), 0);
    // The first device is closed completely before the second one reads. The data is still there
    // because both share the bdev, and destroying one ends only its own open.
    a->destroy_channel(a, cha);
    a->destroy(a);

    spdk_io_channel *chb = b->create_channel(b);
    dev_op r;
    prepare(r, chb);
    b->read(b, chb, back.data(), 3, 1, &r.args);
    ASSERT_EQ(run(r), 0);
    EXPECT_EQ(back, buf);
    b->destroy_channel(b, chb);
    b->destroy(b);
    threads_->poll_until_idle();
    // Nobody holds the bdev any more: the delete gets through without sending an event.
    EXPECT_EQ(
        load_text(bdev_config(R"({"method":"bdev_malloc_delete","params":{"name":"Malloc0"}})")),
        0);
    EXPECT_EQ(g_remove_events, 0);
}

TEST_F(blob_bdev, RemovalReachesTheDevicesOpener)
{
    spdk_bs_dev *dev = nullptr;
    ASSERT_EQ(spdk_bdev_create_bs_dev_ext("Malloc0", count_events, nullptr, &dev), 0);
    op_result r;
    std::string path = write_file(
        "del.json", bdev_config(R"({"method":"bdev_malloc_delete","params":{"name":"Malloc0"}})"));
    // Started without waiting for the result, since the load cannot finish while the device is
    // open and this test is the one that closes it.
    spdk_subsystem_init_from_json_config(path.c_str(), nullptr, on_init, &r, true);
    ASSERT_TRUE(poll_for([&] { return g_remove_events == 1; }));
    EXPECT_FALSE(r.done) << "the delete completes only once the device is closed";
    dev->destroy(dev);
    ASSERT_TRUE(poll_for([&] { return r.done; }));
    EXPECT_EQ(r.rc, 0);
}

TEST_F(blob_bdev, MoreOperationsThanRecordsAreQueuedNotFailed)
{
    spdk_bs_dev *dev = nullptr;
    ASSERT_EQ(spdk_bdev_create_bs_dev_ext("Malloc0", count_events, nullptr, &dev), 0);
    spdk_io_channel *ch = dev->create_channel(dev);
    constexpr size_t ops = 3000;
    // Sized once and never grown, because each element's address is handed to the device.
    std::vector<dev_op> done(ops);
    std::vector<uint8_t> buf(4096, 0x77);
    // Nothing is polled inside the loop, so all the writes are outstanding together.
    for (size_t i = 0; i < ops; i++) {
        prepare(done[i], ch);
        // The block number wraps at 1024 to stay on the device. Several writes hit the same block,
        // which is harmless as they carry the same bytes.
        dev->write(dev, ch, buf.data(), i % 1024, 1, &done[i].args);
    }
    ASSERT_TRUE(poll_for([&] {
        for (const dev_op &op : done) {
            if (!op.done) {
                return false;
            }
        }
        return true;
    }));
    // Checked after all have completed: a write that had to wait for a free record must end with
    // 0, not with an out-of-memory error.
    for (const dev_op &op : done) {
        EXPECT_EQ(op.bserrno, 0);
    }
    dev->destroy_channel(dev, ch);
    dev->destroy(dev);
    threads_->poll_until_idle();
}

} // namespace
