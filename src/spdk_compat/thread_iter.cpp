// Iterations across threads: a function run on every thread, or on every channel of a device,
// one thread after the other by message, then a completion on the thread that started it.
//
// The next thread is looked up at each step (the first one created after the current one), so
// threads created or destroyed while an iteration runs never leave it with a stale list.
#include <new>

#include "spdk/log.h"
#include "spdk/thread.h"
#include "thread_internal.h"

using tarn::spdk_compat::io_device_record;
using tarn::spdk_compat::lib_mutex;
using tarn::spdk_compat::thread_send_internal;
using tarn::spdk_compat::thread_state;
using tarn::spdk_compat::threads_locked;

struct spdk_io_channel_iter {
    void *io_device;
    io_device_record *dev; // null when no device was registered under io_device
    spdk_channel_msg fn;
    spdk_channel_for_each_cpl cpl;
    void *ctx;
    int status;
    spdk_io_channel *ch;      // the channel of the step under way
    uint64_t cur_thread_id;   // the thread of the step under way; 0 before the first
    spdk_thread *orig_thread; // runs cpl
};

namespace
{

struct thread_iter {
    spdk_msg_fn fn;
    spdk_msg_fn cpl;
    void *ctx;
    uint64_t cur_thread_id;
    spdk_thread *orig_thread;
};

// The first thread created after `after_id` that is not exited and, when `dev` is given, holds
// a channel of it. Caller holds lib_mutex().
spdk_thread *next_thread_locked(uint64_t after_id, const io_device_record *dev)
{
    for (spdk_thread *thread : threads_locked()) {
        if (thread->id <= after_id ||
            thread->state.load(std::memory_order_acquire) == thread_state::exited) {
            continue;
        }
        if (dev == nullptr || tarn::spdk_compat::find_channel_locked(thread, dev) != nullptr) {
            return thread;
        }
    }
    return nullptr;
}

void send_or_log(spdk_thread *thread, spdk_msg_fn fn, void *ctx)
{
    if (thread_send_internal(thread, fn, ctx) != 0) {
        SPDK_ERRLOG("iteration step cannot be queued to thread %s\n", thread->name);
    }
}

void thread_iter_step_msg(void *arg);

void thread_iter_advance(thread_iter *it)
{
    spdk_thread *next;
    {
        std::lock_guard lock(lib_mutex());
        next = next_thread_locked(it->cur_thread_id, nullptr);
    }
    if (next == nullptr) {
        send_or_log(it->orig_thread, it->cpl, it->ctx);
        delete it;
        return;
    }
    it->cur_thread_id = next->id;
    send_or_log(next, thread_iter_step_msg, it);
}

void thread_iter_step_msg(void *arg)
{
    auto *it = static_cast<thread_iter *>(arg);
    it->fn(it->ctx);
    thread_iter_advance(it);
}

void channel_iter_done_msg(void *arg)
{
    auto *i = static_cast<spdk_io_channel_iter *>(arg);
    if (i->cpl != nullptr) {
        i->cpl(i, i->status);
    }
    if (i->dev != nullptr) {
        std::lock_guard lock(lib_mutex());
        i->dev->for_each_count--;
        tarn::spdk_compat::maybe_complete_unregister_locked(i->dev);
    }
    delete i;
}

void channel_iter_step_msg(void *arg);

void channel_iter_advance(spdk_io_channel_iter *i)
{
    spdk_thread *next = nullptr;
    if (i->dev != nullptr) {
        std::lock_guard lock(lib_mutex());
        next = next_thread_locked(i->cur_thread_id, i->dev);
    }
    if (next == nullptr) {
        send_or_log(i->orig_thread, channel_iter_done_msg, i);
        return;
    }
    i->cur_thread_id = next->id;
    send_or_log(next, channel_iter_step_msg, i);
}

void channel_iter_step_msg(void *arg)
{
    auto *i = static_cast<spdk_io_channel_iter *>(arg);
    {
        std::lock_guard lock(lib_mutex());
        i->ch = tarn::spdk_compat::find_channel_locked(spdk_get_thread(), i->dev);
    }
    if (i->ch == nullptr) {
        channel_iter_advance(i); // released since the step was queued
        return;
    }
    i->fn(i);
}

} // namespace

extern "C" {

void spdk_for_each_thread(spdk_msg_fn fn, void *ctx, spdk_msg_fn cpl)
{
    spdk_thread *orig = spdk_get_thread();
    if (orig == nullptr) {
        SPDK_ERRLOG("thread iteration started outside an SPDK thread\n");
        return;
    }
    auto *it = new (std::nothrow) thread_iter{fn, cpl, ctx, 0, orig};
    if (it == nullptr) {
        SPDK_ERRLOG("no memory for a thread iteration\n");
        return;
    }
    thread_iter_advance(it);
}

void spdk_for_each_channel(void *io_device, spdk_channel_msg fn, void *ctx,
                           spdk_channel_for_each_cpl cpl)
{
    spdk_thread *orig = spdk_get_thread();
    if (orig == nullptr) {
        SPDK_ERRLOG("channel iteration started outside an SPDK thread\n");
        return;
    }
    auto *i = new (std::nothrow) spdk_io_channel_iter{};
    if (i == nullptr) {
        SPDK_ERRLOG("no memory for a channel iteration\n");
        return;
    }
    i->io_device = io_device;
    i->fn = fn;
    i->cpl = cpl;
    i->ctx = ctx;
    i->orig_thread = orig;
    {
        std::lock_guard lock(lib_mutex());
        auto &devices = tarn::spdk_compat::devices_locked();
        auto found = devices.find(io_device);
        if (found != devices.end()) {
            i->dev = found->second;
            i->dev->for_each_count++;
        }
    }
    channel_iter_advance(i);
}

void spdk_for_each_channel_continue(struct spdk_io_channel_iter *i, int status)
{
    i->status = status;
    i->ch = nullptr;
    if (status != 0) {
        send_or_log(i->orig_thread, channel_iter_done_msg, i);
        return;
    }
    channel_iter_advance(i);
}

void *spdk_io_channel_iter_get_io_device(struct spdk_io_channel_iter *i)
{
    return i->io_device;
}

struct spdk_io_channel *spdk_io_channel_iter_get_channel(struct spdk_io_channel_iter *i)
{
    return i->ch;
}

void *spdk_io_channel_iter_get_ctx(struct spdk_io_channel_iter *i)
{
    return i->ctx;
}

} // extern "C"
