// I/O devices and channels: per-thread counting, callbacks on the right threads, unregistration
// that waits for the last put, and iterations over channels.
#include <vector>

#include <gtest/gtest.h>

#include "spdk/thread.h"
#include "support/poll_helpers.h"

namespace
{

using tarn::test::test_threads;

// Which thread each callback ran on, in order.
struct device_log {
    std::vector<spdk_thread *> created_on;
    std::vector<spdk_thread *> destroyed_on;
    std::vector<spdk_thread *> unregistered_on;
    // Returned by create_channel(); a non-zero value makes getting a channel fail.
    int create_result = 0;
};

// Set only between SetUp() and TearDown(), but the threads are polled once more after that, when
// the fixture is destroyed. A callback arriving then would use a null pointer, so each test has to
// put its channels, unregister the device and poll until idle before it ends.
device_log *g_dev_log = nullptr;

struct channel_ctx {
    int value;
};

// The call is logged before the result is returned, so a failed creation appears in created_on as
// well.
int create_channel(void *, void *ctx_buf)
{
    static_cast<channel_ctx *>(ctx_buf)->value = 42;
    g_dev_log->created_on.push_back(spdk_get_thread());
    return g_dev_log->create_result;
}

void destroy_channel(void *, void *ctx_buf)
{
    // Finding the 42 from create_channel() shows that the context is the one set up there.
    EXPECT_EQ(static_cast<channel_ctx *>(ctx_buf)->value, 42);
    g_dev_log->destroyed_on.push_back(spdk_get_thread());
}

void device_unregistered(void *)
{
    g_dev_log->unregistered_on.push_back(spdk_get_thread());
}

class ChannelTest : public ::testing::Test
{
  protected:
    // Runs with the caller bound to thread 0, because the fixture's threads_ member is constructed
    // before SetUp() is called.
    void SetUp() override
    {
        g_dev_log = &log_;
        spdk_io_device_register(&device_, create_channel, destroy_channel, sizeof(channel_ctx),
                                "test_device");
    }
    void TearDown() override { g_dev_log = nullptr; }

    // A channel belongs to the thread that is current during the get, hence the detour through
    // run_on().
    spdk_io_channel *get_on(size_t index)
    {
        spdk_io_channel *ch = nullptr;
        threads_.run_on(index, [&] { ch = spdk_get_io_channel(&device_); });
        return ch;
    }
    void put_on(size_t index, spdk_io_channel *ch)
    {
        threads_.run_on(index, [&] { spdk_put_io_channel(ch); });
    }
    void unregister_on(size_t index)
    {
        threads_.run_on(index, [&] { spdk_io_device_unregister(&device_, device_unregistered); });
    }

    // The order of these members matters: threads_ comes last, so it is destroyed first, while
    // log_ and device_ still exist for anything its final polls run. Of device_ only the address
    // is used, as the key of the registered device.
    device_log log_;
    int device_ = 0;
    test_threads threads_{3};
};

TEST_F(ChannelTest, SameThreadSharesOneCountedChannel)
{
    spdk_io_channel *a = get_on(1);
    spdk_io_channel *b = get_on(1);
    spdk_io_channel *other = get_on(2);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, other);
    // Three gets but two creations: the second get on thread 1 only raised the count of the
    // existing channel.
    EXPECT_EQ(log_.created_on, (std::vector<spdk_thread *>{threads_[1], threads_[2]}));
    EXPECT_EQ(spdk_io_channel_get_thread(a), threads_[1]);
    EXPECT_EQ(spdk_io_channel_get_io_device(a), &device_);
    auto *ctx = static_cast<channel_ctx *>(spdk_io_channel_get_ctx(a));
    EXPECT_EQ(ctx->value, 42);
    EXPECT_EQ(spdk_io_channel_from_ctx(ctx), a);

    // Two gets need two puts. After the first the count is still one, so polling must not destroy
    // anything; after the second, destruction waits for the next poll of thread 1.
    put_on(1, a);
    threads_.poll_until_idle();
    EXPECT_TRUE(log_.destroyed_on.empty()) << "one get is still outstanding";
    put_on(1, b);
    EXPECT_TRUE(log_.destroyed_on.empty()) << "destruction is deferred to a message";
    threads_.poll_until_idle();
    EXPECT_EQ(log_.destroyed_on, (std::vector<spdk_thread *>{threads_[1]}));
    put_on(2, other);
    unregister_on(0);
    threads_.poll_until_idle();
}

// The last put only sends a release message. The new get comes before that message is polled, so
// when it runs the channel is in use again and must stay: the same pointer, one creation and no
// destruction until the second put.
TEST_F(ChannelTest, GetRightAfterLastPutKeepsTheChannel)
{
    spdk_io_channel *a = get_on(1);
    put_on(1, a);
    spdk_io_channel *again = get_on(1);
    EXPECT_EQ(again, a);
    threads_.poll_until_idle();
    EXPECT_TRUE(log_.destroyed_on.empty());
    EXPECT_EQ(log_.created_on.size(), 1u);
    put_on(1, again);
    threads_.poll_until_idle();
    EXPECT_EQ(log_.destroyed_on.size(), 1u);
    unregister_on(0);
    threads_.poll_until_idle();
}

TEST_F(ChannelTest, UnregisterCompletesAfterTheLastPutOnItsOwnThread)
{
    spdk_io_channel *on1 = get_on(1);
    spdk_io_channel *on2 = get_on(2);
    // Unregistering with two channels still held must succeed as a request but stay pending: it
    // refuses new channels at once and completes after both puts.
    unregister_on(0);
    threads_.poll_until_idle();
    EXPECT_TRUE(log_.unregistered_on.empty());
    EXPECT_EQ(get_on(0), nullptr) << "no new channel once unregistration began";

    put_on(2, on2);
    threads_.poll_until_idle();
    EXPECT_EQ(log_.destroyed_on, (std::vector<spdk_thread *>{threads_[2]}));
    EXPECT_TRUE(log_.unregistered_on.empty()) << "thread 1 still holds a channel";

    put_on(1, on1);
    // Polls thread 1 alone. That destroys the last channel, while the message it sends to thread 0
    // stays unprocessed, so the state in between can be checked.
    tarn::test::poll_thread(threads_[1]);
    EXPECT_EQ(log_.destroyed_on, (std::vector<spdk_thread *>{threads_[2], threads_[1]}));
    EXPECT_TRUE(log_.unregistered_on.empty()) << "completion is a message to thread 0";
    threads_.poll_until_idle();
    EXPECT_EQ(log_.unregistered_on, (std::vector<spdk_thread *>{threads_[0]}));
}

TEST_F(ChannelTest, UnregisterWithoutChannelsCompletesOnNextPoll)
{
    unregister_on(2);
    EXPECT_TRUE(log_.unregistered_on.empty()) << "never inside the call";
    threads_.poll_until_idle();
    EXPECT_EQ(log_.unregistered_on, (std::vector<spdk_thread *>{threads_[2]}));
    // The pointer may be registered anew afterwards.
    spdk_io_device_register(&device_, create_channel, destroy_channel, sizeof(channel_ctx),
                            "again");
    spdk_io_channel *ch = get_on(1);
    EXPECT_NE(ch, nullptr);
    put_on(1, ch);
    unregister_on(0);
    threads_.poll_until_idle();
    // One completion for each of the two registrations.
    EXPECT_EQ(log_.unregistered_on.size(), 2u);
}

TEST_F(ChannelTest, FailedCreationGivesNoChannel)
{
    log_.create_result = -ENOMEM;
    EXPECT_EQ(get_on(1), nullptr);
    // The failure must leave nothing behind on thread 1, so the same get works once creation
    // succeeds.
    log_.create_result = 0;
    spdk_io_channel *ch = get_on(1);
    ASSERT_NE(ch, nullptr);
    put_on(1, ch);
    unregister_on(0);
    threads_.poll_until_idle();
    EXPECT_EQ(log_.unregistered_on.size(), 1u);
    EXPECT_EQ(log_.destroyed_on.size(), 1u) << "no destroy for the channel that failed";
}

TEST_F(ChannelTest, UnknownDeviceAndWrongThreadAreRefused)
{
    int other = 0;
    threads_.run_on(1, [&] { EXPECT_EQ(spdk_get_io_channel(&other), nullptr); });
    spdk_io_channel *ch = get_on(1);
    // If this put were counted, the channel would be destroyed in the polls below; the correct put
    // on thread 1 then releases it.
    put_on(2, ch); // not its thread: ignored
    threads_.poll_until_idle();
    EXPECT_TRUE(log_.destroyed_on.empty());
    put_on(1, ch);
    unregister_on(0);
    threads_.poll_until_idle();
    EXPECT_EQ(log_.destroyed_on.size(), 1u);
}

// Iteration over channels: each step on the channel's own thread, completion on the caller.
struct iter_probe {
    std::vector<spdk_thread *> visited;
    int stop_status = 0; // answered by the second step when non-zero
    // Starts at a value that no case expects, so a completion that did not run is noticed.
    int completed_status = 1;
    spdk_thread *completed_on = nullptr;
};

void iter_step(spdk_io_channel_iter *i)
{
    auto *probe = static_cast<iter_probe *>(spdk_io_channel_iter_get_ctx(i));
    spdk_io_channel *ch = spdk_io_channel_iter_get_channel(i);
    EXPECT_EQ(spdk_io_channel_get_thread(ch), spdk_get_thread());
    probe->visited.push_back(spdk_get_thread());
    // The size already includes this visit, so the second step is the one that answers
    // stop_status.
    int status = probe->visited.size() == 2 ? probe->stop_status : 0;
    // The iteration moves on only through this call, which also hands over the status that can end
    // it.
    spdk_for_each_channel_continue(i, status);
}

void iter_done(spdk_io_channel_iter *i, int status)
{
    auto *probe = static_cast<iter_probe *>(spdk_io_channel_iter_get_ctx(i));
    probe->completed_status = status;
    probe->completed_on = spdk_get_thread();
}

// Thread 1 starts the iteration but holds no channel, so it is not visited and yet receives the
// completion. Threads 0 and 2 hold the channels and are visited in that order. In the second case
// the -EIO from the second step must arrive as the final status.
TEST_F(ChannelTest, ForEachChannelVisitsHoldersAndStopsAtAnError)
{
    struct iter_case {
        int stop_status;
        size_t visits;
    };
    const iter_case cases[] = {{0, 2}, {-EIO, 2}};
    spdk_io_channel *on0 = get_on(0);
    spdk_io_channel *on2 = get_on(2);
    for (const iter_case &c : cases) {
        // A fresh probe for each case, since the step decides by the number of visits so far. It
        // lives on the stack, so the iteration must finish before the scope ends.
        iter_probe probe;
        probe.stop_status = c.stop_status;
        threads_.run_on(1, [&] { spdk_for_each_channel(&device_, iter_step, &probe, iter_done); });
        threads_.poll_until_idle();
        EXPECT_EQ(probe.visited, (std::vector<spdk_thread *>{threads_[0], threads_[2]}));
        EXPECT_EQ(probe.completed_status, c.stop_status);
        EXPECT_EQ(probe.completed_on, threads_[1]);
    }
    put_on(0, on0);
    put_on(2, on2);
    unregister_on(0);
    threads_.poll_until_idle();
}

TEST_F(ChannelTest, UnregisterWaitsForARunningIteration)
{
    spdk_io_channel *on1 = get_on(1);
    iter_probe probe;
    threads_.run_on(0, [&] { spdk_for_each_channel(&device_, iter_step, &probe, iter_done); });
    put_on(1, on1);
    unregister_on(0);
    // The iteration has its step to do on thread 1, which has not been polled yet. Thread 0 alone
    // therefore cannot finish it, and the unregistration must still be waiting.
    tarn::test::poll_thread(threads_[0]);
    EXPECT_TRUE(log_.unregistered_on.empty());
    threads_.poll_until_idle();
    EXPECT_EQ(probe.completed_on, threads_[0]);
    EXPECT_EQ(log_.unregistered_on.size(), 1u);
}

void no_op_msg(void *) {}

TEST_F(ChannelTest, ReleaseIsNotLostWhenTheRingIsFull)
{
    spdk_io_channel *ch = get_on(1);
    // Nothing polls thread 1 during this loop, so its messages pile up until a send fails.
    while (spdk_thread_send_msg(threads_[1], no_op_msg, nullptr) == 0) {
    }
    put_on(1, ch); // its release message finds the ring full
    unregister_on(0);
    threads_.poll_until_idle();
    // The polls drain the ring, and the release must then still take place, followed by the
    // unregistration that waited for it.
    EXPECT_EQ(log_.destroyed_on, (std::vector<spdk_thread *>{threads_[1]}));
    EXPECT_EQ(log_.unregistered_on, (std::vector<spdk_thread *>{threads_[0]}));
}

TEST_F(ChannelTest, ChannelKeepsThreadFromExiting)
{
    spdk_io_channel *ch = get_on(1);
    // The exit is only a request: while the channel is held, polling until idle leaves the thread
    // running, and after the put the same polling lets it exit.
    spdk_thread_exit(threads_[1]);
    threads_.poll_until_idle();
    EXPECT_FALSE(spdk_thread_is_exited(threads_[1]));
    put_on(1, ch);
    threads_.poll_until_idle();
    EXPECT_TRUE(spdk_thread_is_exited(threads_[1]));
    unregister_on(0);
    threads_.poll_until_idle();
}

TEST(ChannelLibTest, ThreadLibraryEndDropsDevicesLeftRegistered)
{
    // Static, so that both registrations use the same address and a record left over from the
    // first library run would get in the way of the second.
    static int left_behind;
    {
        test_threads threads(1);
        spdk_io_device_register(&left_behind, nullptr, nullptr, 0, "left_behind");
    } // ends the library: the record is reported and freed (ASan would see a leak otherwise)
    test_threads threads(1);
    spdk_io_device_register(&left_behind, nullptr, nullptr, 0, "left_behind");
    spdk_io_channel *ch = spdk_get_io_channel(&left_behind);
    EXPECT_NE(ch, nullptr) << "registered anew after the library restarted";
    spdk_put_io_channel(ch);
    // Static because a lambda without captures, as needed for the plain function pointer, can
    // still reach it. It is reset on the next line for the case that the test is repeated in one
    // process.
    static bool unregistered;
    unregistered = false;
    spdk_io_device_unregister(&left_behind, [](void *) { unregistered = true; });
    threads.poll_until_idle();
    EXPECT_TRUE(unregistered);
}

} // namespace
