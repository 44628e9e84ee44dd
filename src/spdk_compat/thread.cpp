// SPDK threads: creation, binding to POSIX threads, message passing and the poll loop.
#include "spdk/thread.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "spdk/env.h"
#include "spdk/log.h"
#include "thread_internal.h"

using tarn::spdk_compat::thread_msg;
using tarn::spdk_compat::thread_state;

namespace
{

constexpr uint32_t default_msg_batch = 8;

// The SPDK thread the calling POSIX thread runs as; also set for the duration of a poll.
thread_local spdk_thread *tls_thread = nullptr;

// Guarded by lib_mutex().
spdk_new_thread_fn g_new_thread_fn = nullptr;
size_t g_thread_ctx_bytes = 0;
// Starts at 1 because the thread iterations use 0 for "before the first": they ask for the first
// id above 0 and so find thread 1. It is not reset by spdk_thread_lib_fini, so ids keep ascending
// if the library is set up again.
uint64_t g_next_thread_id = 1;

// Holds the first thread created while the slot is null. Atomic so that readers need not take
// lib_mutex().
std::atomic<spdk_thread *> g_app_thread{nullptr};

// Also serves half-built threads, since free() accepts a null ctx or name. A thread that has been
// listed must be taken off the list first.
void free_thread(spdk_thread *thread)
{
    free(thread->ctx);
    free(thread->name);
    delete thread;
}

spdk_thread *alloc_thread(const char *name)
{
    // The parentheses matter: they zero members that have no initialiser, such as ctx, which
    // free_thread may see before it is set.
    auto *thread = new (std::nothrow) spdk_thread();
    if (thread == nullptr) {
        return nullptr;
    }
    if (!thread->ring.init()) {
        delete thread;
        return nullptr;
    }
    thread->name = name != nullptr ? strdup(name) : nullptr;
    // Reached both when no name was given and when strdup failed; the object's address then serves
    // as the name.
    if (thread->name == nullptr) {
        char fallback[32];
        snprintf(fallback, sizeof(fallback), "%p", static_cast<void *>(thread));
        thread->name = strdup(fallback);
    }
    if (thread->name == nullptr) {
        free_thread(thread);
        return nullptr;
    }
    return thread;
}

void remove_from_list(spdk_thread *thread)
{
    std::lock_guard lock(tarn::spdk_compat::lib_mutex());
    auto &list = tarn::spdk_compat::threads_locked();
    list.erase(std::remove(list.begin(), list.end(), thread), list.end());
}

// Runs up to max_msgs messages that had been sent before this poll began.
uint32_t run_messages(spdk_thread *thread, uint32_t max_msgs)
{
    // With head at 10 and tail at 13, at most positions 10 to 12 run here, even if each of them
    // sends another message. A claimed cell not yet published ends the loop early, and it waits
    // for a later poll.
    uint64_t end = thread->ring.claimed_end();
    uint32_t count = 0;
    thread_msg msg;
    while (count < max_msgs && thread->ring.pop(end, &msg)) {
        msg.fn(msg.ctx);
        count++;
    }
    return count;
}

uint32_t run_overflow(spdk_thread *thread)
{
    if (!thread->overflow_pending.load(std::memory_order_acquire)) {
        return 0;
    }
    std::vector<thread_msg> pending;
    {
        // Swapping the list out lets the messages run without the lock, which a message sending to
        // this same thread may need. The flag is cleared under the lock, so a later push sets it
        // again and is not overlooked.
        std::lock_guard lock(thread->overflow_mu);
        pending.swap(thread->overflow);
        thread->overflow_pending.store(false, std::memory_order_relaxed);
    }
    for (const thread_msg &msg : pending) {
        msg.fn(msg.ctx);
    }
    return static_cast<uint32_t>(pending.size());
}

bool overflow_empty(spdk_thread *thread)
{
    std::lock_guard lock(thread->overflow_mu);
    return thread->overflow.empty();
}

// An exiting thread becomes exited once nothing can run on it any more.
void try_finish_exit(spdk_thread *thread)
{
    if (thread->state.load(std::memory_order_acquire) != thread_state::exiting) {
        return;
    }
    // Pollers, queued messages and channels each hold the exit back, so an exiting thread must
    // still be polled until they are gone.
    if (thread->live_pollers != 0 || !thread->ring.empty() || !overflow_empty(thread) ||
        tarn::spdk_compat::thread_channel_count(thread) != 0) {
        return;
    }
    thread->state.store(thread_state::exited, std::memory_order_release);
}

} // namespace

namespace tarn::spdk_compat
{

std::mutex &lib_mutex()
{
    static std::mutex mu;
    return mu;
}

std::vector<spdk_thread *> &threads_locked()
{
    static std::vector<spdk_thread *> threads;
    return threads;
}

int thread_send_internal(spdk_thread *thread, spdk_msg_fn fn, void *ctx)
{
    // Overflow does not keep send order: with 65536 messages in the ring and a batch of 8, the
    // next poll runs 8 of them and then the overflow, ahead of the other 65528.
    if (thread->ring.push(fn, ctx) == 0) {
        return 0;
    }
    std::lock_guard lock(thread->overflow_mu);
    try {
        thread->overflow.push_back({fn, ctx});
    } catch (const std::bad_alloc &) {
        SPDK_ERRLOG("no memory to queue a message to thread %s\n", thread->name);
        return -ENOMEM;
    }
    thread->overflow_pending.store(true, std::memory_order_release);
    return 0;
}

} // namespace tarn::spdk_compat

extern "C" {

int spdk_thread_lib_init(spdk_new_thread_fn new_thread_fn, size_t ctx_sz)
{
    std::lock_guard lock(tarn::spdk_compat::lib_mutex());
    g_new_thread_fn = new_thread_fn;
    g_thread_ctx_bytes = ctx_sz;
    return 0;
}

void spdk_thread_lib_fini(void)
{
    tarn::spdk_compat::release_leftover_devices();
    std::lock_guard lock(tarn::spdk_compat::lib_mutex());
    g_new_thread_fn = nullptr;
    g_thread_ctx_bytes = 0;
    g_app_thread.store(nullptr, std::memory_order_release);
}

struct spdk_thread *spdk_thread_create(const char *name, const struct spdk_cpuset *cpumask)
{
    (void)cpumask; // every thread may run on any core
    spdk_thread *thread = alloc_thread(name);
    if (thread == nullptr) {
        SPDK_ERRLOG("no memory for thread %s\n", name != nullptr ? name : "(unnamed)");
        return nullptr;
    }
    spdk_new_thread_fn new_thread_fn;
    {
        std::lock_guard lock(tarn::spdk_compat::lib_mutex());
        if (g_thread_ctx_bytes != 0) {
            thread->ctx = calloc(1, g_thread_ctx_bytes);
            if (thread->ctx == nullptr) {
                free_thread(thread);
                return nullptr;
            }
        }
        // Taking the id and appending under one lock keeps the list in ascending id order, which
        // the iterations rely on to find the next thread.
        thread->id = g_next_thread_id++;
        tarn::spdk_compat::threads_locked().push_back(thread);
        spdk_thread *none = nullptr;
        g_app_thread.compare_exchange_strong(none, thread, std::memory_order_acq_rel);
        // Copied so that the callback runs after the lock is released and may itself call
        // functions that take it.
        new_thread_fn = g_new_thread_fn;
    }
    // By now the thread is listed and may be the app thread, so a refusal undoes both before
    // freeing it. No callback counts as acceptance.
    if (new_thread_fn != nullptr && new_thread_fn(thread) != 0) {
        SPDK_ERRLOG("thread %s refused by the scheduling callback\n", thread->name);
        remove_from_list(thread);
        // A failed exchange overwrites its expected value, hence the copy. The slot is cleared
        // only if it holds this thread.
        spdk_thread *self = thread;
        g_app_thread.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
        free_thread(thread);
        return nullptr;
    }
    return thread;
}

void spdk_set_thread(struct spdk_thread *thread)
{
    tls_thread = thread;
}

struct spdk_thread *spdk_get_thread(void)
{
    return tls_thread;
}

struct spdk_thread *spdk_thread_get_app_thread(void)
{
    return g_app_thread.load(std::memory_order_acquire);
}

bool spdk_thread_is_app_thread(struct spdk_thread *thread)
{
    if (thread == nullptr) {
        thread = tls_thread;
    }
    // The null test keeps a caller outside any SPDK thread from matching an empty app thread slot.
    return thread != nullptr && thread == spdk_thread_get_app_thread();
}

const char *spdk_thread_get_name(const struct spdk_thread *thread)
{
    return thread->name;
}

uint64_t spdk_thread_get_id(const struct spdk_thread *thread)
{
    return thread->id;
}

void *spdk_thread_get_ctx(struct spdk_thread *thread)
{
    return thread->ctx;
}

int spdk_thread_exit(struct spdk_thread *thread)
{
    thread_state expected = thread_state::running;
    // Only running changes to exiting; a repeated call leaves the state alone and still returns 0.
    // The thread keeps accepting messages and running pollers until a poll finds it drained.
    thread->state.compare_exchange_strong(expected, thread_state::exiting,
                                          std::memory_order_acq_rel);
    return 0;
}

bool spdk_thread_is_exited(struct spdk_thread *thread)
{
    return thread->state.load(std::memory_order_acquire) == thread_state::exited;
}

void spdk_thread_destroy(struct spdk_thread *thread)
{
    if (!spdk_thread_is_exited(thread)) {
        SPDK_ERRLOG("thread %s destroyed before it exited; left in place\n", thread->name);
        return;
    }
    remove_from_list(thread);
    spdk_thread *self = thread;
    g_app_thread.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    if (tls_thread == thread) {
        tls_thread = nullptr;
    }
    // The list holds plain pointers, so the pollers must be freed before the thread that owns the
    // list.
    tarn::spdk_compat::thread_free_pollers(thread);
    free_thread(thread);
}

int spdk_thread_send_msg(const struct spdk_thread *thread, spdk_msg_fn fn, void *ctx)
{
    if (thread == nullptr || fn == nullptr) {
        return -EINVAL;
    }
    auto *target = const_cast<spdk_thread *>(thread);
    if (target->state.load(std::memory_order_acquire) == thread_state::exited) {
        SPDK_ERRLOG("thread %s has exited; message refused\n", target->name);
        return -EIO;
    }
    // Unlike thread_send_internal, a full ring is reported to the caller as -EIO and the message
    // is not queued.
    return target->ring.push(fn, ctx);
}

int spdk_thread_poll(struct spdk_thread *thread, uint32_t max_msgs, uint64_t now)
{
    if (thread->state.load(std::memory_order_acquire) == thread_state::exited) {
        return 0;
    }
    // Saved and restored because a poll may be nested inside another thread's poll, whose code
    // must find its own thread again afterwards.
    spdk_thread *caller_thread = tls_thread;
    tls_thread = thread;
    if (max_msgs == 0) {
        max_msgs = default_msg_batch;
    }
    uint32_t work = run_messages(thread, max_msgs);
    work += run_overflow(thread);
    // Tested after the messages, so a poller registered by one of them is considered in this same
    // poll.
    if (!thread->pollers.empty()) {
        if (now == 0) {
            now = spdk_get_ticks();
        }
        work += static_cast<uint32_t>(tarn::spdk_compat::thread_run_pollers(thread, now));
    }
    try_finish_exit(thread);
    tls_thread = caller_thread;
    // Messages run plus busy pollers: 3 messages and 1 poller returning above zero give 4, and 0
    // means the poll was idle.
    return work > 0 ? static_cast<int>(std::min<uint32_t>(work, INT32_MAX)) : 0;
}

} // extern "C"
