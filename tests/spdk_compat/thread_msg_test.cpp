// Message passing: order, loss, the bounded ring, the poll's batch and thread life.
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "spdk/thread.h"
#include "support/poll_helpers.h"

namespace
{

using tarn::test::poll_thread;
using tarn::test::test_threads;

// The count of unpolled messages FullRingAnswersEioAndKeepsWhatIsQueued expects one thread to
// hold: sends 0 to 65535 succeed and the next is refused. It has to match the library's capacity
// exactly, since one less or more fails that test.
constexpr size_t ring_entries = 65536;

// Records what ran, in order; runs only on the consumer's thread.
struct msg_log {
    std::vector<uintptr_t> values;
};

// A message carries a single pointer, which the tests use for the value itself, so the log has to
// be reached through a global. It is set between SetUp and TearDown, and record_msg dereferences
// it without a null check.
msg_log *g_log = nullptr;

void record_msg(void *ctx)
{
    // The pointer is the datum and is never dereferenced, so 0 (a null context) is a valid value
    // to record.
    g_log->values.push_back(reinterpret_cast<uintptr_t>(ctx));
}

void *as_ctx(uintptr_t value)
{
    return reinterpret_cast<void *>(value);
}

class ThreadMsgTest : public ::testing::Test
{
  protected:
    void SetUp() override { g_log = &log_; }
    void TearDown() override { g_log = nullptr; }

    msg_log log_;
    test_threads threads_{2};
};

// Every producer's messages arrive complete and in its own order, under contention and with a
// ring too small for the whole burst (producers retry on -EIO).
void run_producers(spdk_thread *target, int producers, uintptr_t per_producer,
                   std::atomic<uint64_t> *eio_answers)
{
    std::vector<std::thread> workers;
    for (int p = 0; p < producers; p++) {
        // Capture by value gives each worker its own p while the loop goes on; the copied
        // eio_answers pointer still leads to the one shared counter.
        workers.emplace_back([=] {
            for (uintptr_t seq = 1; seq <= per_producer; seq++) {
                // The producer goes above bit 32 and the sequence below it: producer 2, message 5
                // is 0x200000005. This needs a 64-bit uintptr_t and per_producer below 2^32.
                void *ctx = as_ctx(static_cast<uintptr_t>(p) << 32 | seq);
                int rc;
                // The same message is retried until accepted, so a full ring cannot make a
                // producer skip or reorder. Relaxed counting is enough because nothing is
                // synchronised through the counter.
                while ((rc = spdk_thread_send_msg(target, record_msg, ctx)) == -EIO) {
                    eio_answers->fetch_add(1, std::memory_order_relaxed);
                    std::this_thread::yield();
                }
                // A failed assertion returns from this lambda alone, ending one producer early;
                // the size check on the log then fails too.
                ASSERT_EQ(rc, 0);
            }
        });
    }
    for (auto &worker : workers) {
        worker.join();
    }
}

void expect_per_producer_order(const std::vector<uintptr_t> &values, int producers,
                               uintptr_t per_producer)
{
    // The total comes first: with the right count and unbroken runs per producer, nothing can be
    // missing or doubled.
    ASSERT_EQ(values.size(), static_cast<size_t>(producers) * per_producer);
    std::vector<uintptr_t> last(static_cast<size_t>(producers), 0);
    for (uintptr_t v : values) {
        size_t p = v >> 32;
        uintptr_t seq = v & 0xffffffffu;
        ASSERT_LT(p, last.size());
        // Sequences start at 1, so last[p] = 0 means nothing seen yet. After 4 only 5 passes; a
        // repeated 4 or a jump to 6 fails. Interleaving between producers is left free.
        ASSERT_EQ(seq, last[p] + 1) << "producer " << p;
        last[p] = seq;
    }
}

TEST_F(ThreadMsgTest, ManyProducersKeepOrderAndLoseNothing)
{
    constexpr int producers = 4;
    constexpr uintptr_t per_producer = 50000; // 200000 in all: more than the ring holds
    std::atomic<uint64_t> eio_answers{0};
    std::atomic<bool> producing{true};
    spdk_thread *target = threads_[1];
    // The consumer is its own POSIX thread bound to the SPDK thread, as in the engine.
    std::thread consumer([&] {
        spdk_set_thread(target);
        // The flag is read before the poll. Once it is false every send has finished, so a poll
        // that then returns 0 proves the ring is empty. Testing in the other order could miss a
        // message sent between the two.
        while (producing.load() || poll_thread(target) > 0) {
            poll_thread(target);
        }
        spdk_set_thread(nullptr);
    });
    run_producers(target, producers, per_producer, &eio_answers);
    // Cleared only after run_producers has joined its workers. The consumer must be joined before
    // log_ is read, because the vector has no lock.
    producing.store(false);
    consumer.join();
    expect_per_producer_order(log_.values, producers, per_producer);
}

TEST_F(ThreadMsgTest, FullRingAnswersEioAndKeepsWhatIsQueued)
{
    spdk_thread *target = threads_[1];
    for (uintptr_t i = 0; i < ring_entries; i++) {
        ASSERT_EQ(spdk_thread_send_msg(target, record_msg, as_ctx(i)), 0) << i;
    }
    // Two refusals in a row show that the answer is stable; the exact size check after draining
    // shows that neither refused message was queued.
    EXPECT_EQ(spdk_thread_send_msg(target, record_msg, as_ctx(ring_entries)), -EIO);
    EXPECT_EQ(spdk_thread_send_msg(target, record_msg, as_ctx(ring_entries)), -EIO);

    tarn::test::poll_thread_until_idle(target);
    ASSERT_EQ(log_.values.size(), ring_entries);
    for (uintptr_t i = 0; i < ring_entries; i++) {
        ASSERT_EQ(log_.values[i], i);
    }
    // Room again once taken.
    EXPECT_EQ(spdk_thread_send_msg(target, record_msg, as_ctx(7)), 0);
    poll_thread(target);
    EXPECT_EQ(log_.values.back(), 7u);
}

TEST_F(ThreadMsgTest, PollRunsAtMostItsBatch)
{
    struct batch_case {
        uint32_t max_msgs;
        size_t expected;
    };
    // Zero selects the default batch of 8, other values are taken as given, even above 8, and 100
    // is cut to the 30 messages queued.
    const batch_case cases[] = {{0, 8}, {1, 1}, {3, 3}, {8, 8}, {20, 20}, {100, 30}};
    spdk_thread *target = threads_[1];
    for (const batch_case &c : cases) {
        log_.values.clear();
        for (uintptr_t i = 0; i < 30; i++) {
            ASSERT_EQ(spdk_thread_send_msg(target, record_msg, as_ctx(i)), 0);
        }
        int rc = poll_thread(target, c.max_msgs);
        EXPECT_GT(rc, 0) << "max_msgs " << c.max_msgs;
        EXPECT_EQ(log_.values.size(), c.expected) << "max_msgs " << c.max_msgs;
        // Draining the rest, 22 messages in the first case, gives the next case an empty ring and
        // shows that the batch limit delayed messages without dropping them.
        tarn::test::poll_thread_until_idle(target);
        EXPECT_EQ(log_.values.size(), 30u);
    }
    EXPECT_EQ(poll_thread(target), 0) << "an idle poll reports no work";
}

// A message that a message sends to its own thread waits for the next poll.
void resend_msg(void *ctx)
{
    record_msg(ctx);
    auto n = reinterpret_cast<uintptr_t>(ctx);
    if (n < 5) {
        // During a poll the current SPDK thread is the one being polled, so this queues behind the
        // running message. The chain stops at 5.
        spdk_thread_send_msg(spdk_get_thread(), resend_msg, as_ctx(n + 1));
    }
}

TEST_F(ThreadMsgTest, MessageSentDuringPollWaitsForNextPoll)
{
    spdk_thread *target = threads_[1];
    ASSERT_EQ(spdk_thread_send_msg(target, resend_msg, as_ctx(1)), 0);
    // Poll 1 logs 1 and queues 2, and so on to poll 5, which logs 5 and queues nothing. Running a
    // resent message in the same poll would make the size exceed polls.
    for (size_t polls = 1; polls <= 5; polls++) {
        EXPECT_GT(poll_thread(target), 0);
        EXPECT_EQ(log_.values.size(), polls);
    }
    EXPECT_EQ(poll_thread(target), 0);
}

TEST_F(ThreadMsgTest, MessagesRunAsTheirThread)
{
    // A lambda that captures nothing converts to the plain function pointer the call takes, so its
    // result goes through a static, reset here in case the test is repeated in one process.
    static spdk_thread *seen;
    seen = nullptr;
    spdk_thread *caller = spdk_get_thread();
    ASSERT_EQ(spdk_thread_send_msg(
                  threads_[1], [](void *) { seen = spdk_get_thread(); }, nullptr),
              0);
    poll_thread(threads_[1]);
    EXPECT_EQ(seen, threads_[1]);
    EXPECT_EQ(spdk_get_thread(), caller) << "the poll gives the caller its thread back";
}

TEST_F(ThreadMsgTest, BadTargetsAreRefused)
{
    // The null context is not what is refused: other tests send one successfully. The null thread
    // and the null function are.
    EXPECT_EQ(spdk_thread_send_msg(nullptr, record_msg, nullptr), -EINVAL);
    EXPECT_EQ(spdk_thread_send_msg(threads_[1], nullptr, nullptr), -EINVAL);
}

TEST(ThreadLifeTest, FirstThreadIsAppThreadAndNamesStick)
{
    test_threads threads(3, "life");
    EXPECT_EQ(spdk_thread_get_app_thread(), threads[0]);
    EXPECT_TRUE(spdk_thread_is_app_thread(threads[0]));
    EXPECT_FALSE(spdk_thread_is_app_thread(threads[1]));
    EXPECT_STREQ(spdk_thread_get_name(threads[2]), "life_2");
    EXPECT_EQ(spdk_get_thread(), threads[0]);
    EXPECT_NE(spdk_thread_get_id(threads[1]), spdk_thread_get_id(threads[2]));
}

TEST(ThreadLifeTest, ThreadContextIsZeroedPerThread)
{
    // The second argument is the size of the per-thread context, and the loop below reads exactly
    // those 48 bytes.
    spdk_thread_lib_init(nullptr, 48);
    spdk_thread *thread = spdk_thread_create(nullptr, nullptr);
    ASSERT_NE(thread, nullptr);
    auto *ctx = static_cast<unsigned char *>(spdk_thread_get_ctx(thread));
    ASSERT_NE(ctx, nullptr);
    for (size_t i = 0; i < 48; i++) {
        EXPECT_EQ(ctx[i], 0);
    }
    EXPECT_NE(spdk_thread_get_name(thread), nullptr) << "an unnamed thread gets a name";
    // The order matters: exit only starts the shutdown, a poll completes it, and destroy refuses a
    // thread that has not exited.
    spdk_thread_exit(thread);
    poll_thread(thread);
    spdk_thread_destroy(thread);
    spdk_thread_lib_fini();
}

int busy_poller(void *)
{
    return SPDK_POLLER_BUSY;
}

TEST(ThreadLifeTest, ExitWaitsForPollersThenRefusesMessages)
{
    spdk_thread_lib_init(nullptr, 0);
    spdk_thread *thread = spdk_thread_create("exiting", nullptr);
    ASSERT_NE(thread, nullptr);
    spdk_poller *poller = nullptr;
    // Registration needs a current SPDK thread, so it runs on the target; unregistration below
    // goes the same way.
    tarn::test::run_on_thread(thread,
                              [&] { poller = spdk_poller_register(busy_poller, nullptr, 0); });
    ASSERT_NE(poller, nullptr);

    EXPECT_EQ(spdk_thread_exit(thread), 0);
    tarn::test::poll_thread_times(thread, 3);
    EXPECT_FALSE(spdk_thread_is_exited(thread)) << "a live poller keeps the thread";
    // Messages are still delivered while exiting.
    static bool ran;
    ran = false;
    // Queued while exiting and left unpolled here; the polls that follow deliver it before the
    // thread reaches the exited state.
    EXPECT_EQ(spdk_thread_send_msg(
                  thread, [](void *) { ran = true; }, nullptr),
              0);
    tarn::test::run_on_thread(thread, [&] { spdk_poller_unregister(&poller); });
    poll_thread(thread);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(spdk_thread_is_exited(thread));
    // An exited thread answers -EIO, the same code as a full ring, so a sender that retries on
    // -EIO would loop forever here.
    EXPECT_EQ(spdk_thread_send_msg(thread, record_msg, nullptr), -EIO);
    spdk_thread_destroy(thread);
    EXPECT_EQ(spdk_thread_get_app_thread(), nullptr);
    spdk_thread_lib_fini();
}

TEST(ThreadLifeTest, DestroyRefusesThreadThatHasNotExited)
{
    spdk_thread_lib_init(nullptr, 0);
    spdk_thread *thread = spdk_thread_create("alive", nullptr);
    ASSERT_NE(thread, nullptr);
    // The refusal must leave the thread usable: it stays the app thread and still accepts a
    // message.
    spdk_thread_destroy(thread); // logged and refused
    EXPECT_EQ(spdk_thread_get_app_thread(), thread);
    EXPECT_EQ(spdk_thread_send_msg(
                  thread, [](void *) {}, nullptr),
              0);
    spdk_thread_exit(thread);
    tarn::test::poll_thread_until_idle(thread);
    EXPECT_TRUE(spdk_thread_is_exited(thread));
    spdk_thread_destroy(thread);
    spdk_thread_lib_fini();
}

TEST(ThreadLifeTest, ForEachThreadVisitsEveryThreadThenCompletesOnCaller)
{
    test_threads threads(3, "each");
    static std::vector<spdk_thread *> visited;
    static spdk_thread *completed_on;
    visited.clear();
    completed_on = nullptr;
    // Starting from thread 1 rather than 0 separates the two rules: visits go in creation order 0,
    // 1, 2, while completion returns to the starter.
    threads.run_on(1, [] {
        spdk_for_each_thread([](void *) { visited.push_back(spdk_get_thread()); }, nullptr,
                             [](void *) { completed_on = spdk_get_thread(); });
    });
    threads.poll_until_idle();
    EXPECT_EQ(visited, (std::vector<spdk_thread *>{threads[0], threads[1], threads[2]}));
    EXPECT_EQ(completed_on, threads[1]);
}

} // namespace
