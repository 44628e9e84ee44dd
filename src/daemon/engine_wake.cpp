/* A sender reads the target slot's `asleep` after queuing its message, and a sleeper polls
 * once more after setting it (both with a full fence between), so either the sender sees the
 * sleep and wakes the thread or the sleeper's last poll finds the message. A busy engine pays
 * no system call: only sends to a sleeping thread wake it. */
#include <atomic>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "daemon/engine_wake.h"
#include "daemon/spdk_engine.h"

namespace
{

/* Two cache lines: one the main thread writes for every request, one the engine's threads
 * write for every request. */
struct alignas(64) request_starts {
    std::atomic<uint32_t> count{0};           /* main thread only */
    std::atomic<uint64_t> gap_us{UINT64_MAX}; /* between the last two starts */
    uint64_t last_us = 0;                     /* main thread only */
};
struct alignas(64) request_finishes {
    std::atomic<uint32_t> count{0};   /* any thread */
    std::atomic<uint64_t> last_us{0}; /* time of the latest finish */
};
request_starts g_starts;
request_finishes g_finishes;

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "futex word layout");

uint32_t *futex_word(struct tarn_io_thread *slot)
{
    return reinterpret_cast<uint32_t *>(&slot->wake_seq);
}

struct tarn_io_thread *slot_of(struct spdk_thread *thread)
{
    for (int32_t i = 0; i < g_engine.thread_count; ++i) {
        if (g_engine.thread_pool[i].thread == thread) {
            return &g_engine.thread_pool[i];
        }
    }
    return nullptr;
}

} // namespace

void engine_request_started()
{
    g_starts.count.store(g_starts.count.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
    const uint64_t now_us = engine_now_us();
    g_starts.gap_us.store(now_us - g_starts.last_us, std::memory_order_relaxed);
    g_starts.last_us = now_us;
}

uint64_t engine_request_gap_us()
{
    return g_starts.gap_us.load(std::memory_order_relaxed);
}

void engine_request_finished()
{
    g_finishes.count.fetch_add(1, std::memory_order_relaxed);
    g_finishes.last_us.store(engine_now_us(), std::memory_order_relaxed);
}

uint64_t engine_last_finish_us()
{
    return g_finishes.last_us.load(std::memory_order_relaxed);
}

uint64_t engine_now_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

bool engine_requests_in_flight()
{
    /* Modulo 2^32; requests freed without being counted (engine tests) read as none. */
    const uint32_t held = g_starts.count.load(std::memory_order_relaxed) -
                          g_finishes.count.load(std::memory_order_relaxed);
    return static_cast<int32_t>(held) > 0;
}

int engine_send_msg(struct spdk_thread *thread, spdk_msg_fn fn, void *ctx)
{
    const int rc = spdk_thread_send_msg(thread, fn, ctx);
    if (rc != 0) {
        return rc;
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    struct tarn_io_thread *slot = g_engine.thread_pool != nullptr ? slot_of(thread) : nullptr;
    if (slot != nullptr && slot->asleep.load(std::memory_order_relaxed)) {
        slot->wake_seq.fetch_add(1, std::memory_order_seq_cst);
        syscall(SYS_futex, futex_word(slot), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    return 0;
}

int engine_sleep_between_polls(struct tarn_io_thread *slot, useconds_t max_us)
{
    slot->asleep.store(true, std::memory_order_seq_cst);
    const uint32_t token = slot->wake_seq.load(std::memory_order_seq_cst);
    const int polled = spdk_thread_poll(slot->thread, 0, 0);
    if (polled == 0) {
        struct timespec timeout = {0, static_cast<long>(max_us) * 1000};
        syscall(SYS_futex, futex_word(slot), FUTEX_WAIT_PRIVATE, token, &timeout, nullptr, 0);
    }
    slot->asleep.store(false, std::memory_order_relaxed);
    return polled;
}
