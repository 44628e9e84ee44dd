// Completion queue: FIFO order, nothing lost under concurrent producers, and no response lost
// when queue entries cannot be allocated.
#include "daemon/ipc_cq.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace
{

// Responses carry their producer and sequence number in blob_id and handle_id.
tarn_resp *make_resp(uint64_t producer, uint64_t seq)
{
    auto *r = static_cast<tarn_resp *>(calloc(1, sizeof(tarn_resp)));
    r->opcode = TARN_OP_WRITE;
    r->blob_id = producer;
    r->handle_id = seq;
    return r;
}

struct QueueFixture : ::testing::Test {
    cq *q = CQ_Create();
    void TearDown() override
    {
        g_cq_entry_alloc = malloc;
        CQ_Destroy(q);
    }
};

TEST_F(QueueFixture, FifoAndEmptyStates)
{
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(CQ_Pop(q), nullptr);
    tarn_resp *a = make_resp(0, 1);
    tarn_resp *b = make_resp(0, 2);
    CQ_Push(q, a);
    CQ_Push(q, b);
    EXPECT_EQ(CQ_Pop(q), a);
    EXPECT_EQ(CQ_Pop(q), b);
    EXPECT_EQ(CQ_Pop(q), nullptr);
    {
        tarn_mutex_lock held(q->lock);
        EXPECT_EQ(q->head, nullptr);
        EXPECT_EQ(q->tail, nullptr);
    }
    CQ_Push(q, a);
    {
        tarn_mutex_lock held(q->lock);
        EXPECT_EQ(q->head, q->tail);
    }
    EXPECT_EQ(CQ_Pop(q), a);
    free(a);
    free(b);
}

TEST_F(QueueFixture, DestroyFreesQueuedResponsesAndData)
{
    for (int i = 0; i < 3; i++) {
        tarn_resp *r = make_resp(0, i);
        r->data = static_cast<uint8_t *>(malloc(100));
        CQ_Push(q, r);
    }
    // TearDown destroys the queue; LeakSanitizer reports anything it does not free.
}

TEST_F(QueueFixture, ConcurrentProducersLoseNothingAndKeepEachOrder)
{
    constexpr int producer_count = 8;
    constexpr uint64_t per_producer = 20000;
    std::atomic<int> started{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < producer_count; p++) {
        producers.emplace_back([&, p] {
            started++;
            while (started.load() < producer_count) {
            }
            for (uint64_t i = 0; i < per_producer; i++) {
                CQ_Push(q, make_resp(p, i));
            }
        });
    }
    std::vector<uint64_t> next_seq(producer_count, 0);
    uint64_t total = 0;
    while (total < producer_count * per_producer) {
        tarn_resp *r = CQ_Pop(q);
        if (r == nullptr) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(r->handle_id, next_seq[r->blob_id]) << "producer " << r->blob_id;
        next_seq[r->blob_id]++;
        total++;
        free(r);
    }
    for (auto &t : producers) {
        t.join();
    }
    EXPECT_EQ(CQ_Pop(q), nullptr);
}

void *failing_alloc(size_t)
{
    return nullptr;
}

// With no memory for entries, pushes use the queue's reserve; once that is exhausted a push
// waits (retrying) until the consumer returns a reserve entry. Order holds throughout.
TEST_F(QueueFixture, EntryAllocFailureUsesReserveThenWaits)
{
    CQ_Push(q, make_resp(0, 0)); // an ordinary heap entry ahead of the reserve ones
    g_cq_entry_alloc = failing_alloc;
    for (uint64_t i = 1; i <= CQ_RESERVE_ENTRIES; i++) {
        CQ_Push(q, make_resp(0, i));
    }
    std::atomic<bool> pushed{false};
    std::thread late([&] {
        CQ_Push(q, make_resp(0, CQ_RESERVE_ENTRIES + 1));
        pushed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(pushed.load()) << "reserve exhausted: the push must wait, not drop";
    uint64_t expected = 0;
    while (expected <= CQ_RESERVE_ENTRIES + 1) {
        tarn_resp *r = CQ_Pop(q);
        if (r == nullptr) {
            std::this_thread::yield();
            continue;
        }
        EXPECT_EQ(r->handle_id, expected);
        expected++;
        free(r);
    }
    late.join();
    EXPECT_TRUE(pushed.load());
    EXPECT_EQ(CQ_Pop(q), nullptr);
}

// A response that carries its own entry is queued with no allocation at all: on the
// consumer's own thread, with entry allocation failing and the reserve used up, the push
// returns at once and keeps its place among ordinary entries. Destroy frees such responses.
TEST_F(QueueFixture, ResponseWithItsOwnEntryNeverWaits)
{
    g_cq_entry_alloc = failing_alloc;
    for (uint64_t i = 0; i < CQ_RESERVE_ENTRIES; i++) {
        CQ_Push(q, make_resp(0, i)); // uses up the reserve
    }
    for (uint64_t i = CQ_RESERVE_ENTRIES; i < CQ_RESERVE_ENTRIES + 3; i++) {
        tarn_resp *r = CQ_AllocResp();
        ASSERT_NE(r, nullptr);
        r->handle_id = i;
        r->data = static_cast<uint8_t *>(malloc(10));
        CQ_PushResp(q, r); // this thread is the only one that pops
    }
    for (uint64_t expected = 0; expected < CQ_RESERVE_ENTRIES + 1; expected++) {
        tarn_resp *r = CQ_Pop(q);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->handle_id, expected);
        free(r->data);
        free(r);
    }
    // Two own-entry responses stay queued for TearDown's destroy (checked under ASan).
}

} // namespace
