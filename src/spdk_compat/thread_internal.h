// What the thread, poller and I/O channel sources share about an SPDK thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "spdk/thread.h"
#include "thread_msg_ring.h"

namespace tarn::spdk_compat
{

enum class thread_state : int { running, exiting, exited };

enum class poller_state : int { waiting, running, unregistered };

} // namespace tarn::spdk_compat

struct spdk_poller {
    spdk_poller_fn fn;
    void *arg;
    uint64_t period_ticks; // 0: runs on every poll
    uint64_t next_run_ticks;
    tarn::spdk_compat::poller_state state;
    struct spdk_thread *thread;
    char name[64];
};

namespace tarn::spdk_compat
{
struct io_device_record;
}

// The context area of the device's ctx_bytes follows the header, aligned for any type.
struct spdk_io_channel {
    struct spdk_thread *thread;
    tarn::spdk_compat::io_device_record *dev;
    uint32_t ref;              // gets not yet put; touched on `thread` only
    uint32_t pending_releases; // release messages in flight; touched on `thread` only
};

struct spdk_thread {
    char *name; // owned, malloc'd
    uint64_t id;
    std::atomic<tarn::spdk_compat::thread_state> state{tarn::spdk_compat::thread_state::running};
    tarn::spdk_compat::thread_msg_ring ring;

    // Layer-internal messages that found the ring full; they must not be lost. Guarded by
    // overflow_mu; overflow_pending tells the poll to look without taking the lock.
    std::mutex overflow_mu;
    std::vector<tarn::spdk_compat::thread_msg> overflow;
    std::atomic<bool> overflow_pending{false};

    // Touched only by the POSIX thread polling this thread.
    std::vector<spdk_poller *> pollers;
    size_t live_pollers = 0;
    int poller_pass_depth = 0; // passes under way; a poller may poll its own thread again

    // Channels held on this thread; guarded by lib_mutex().
    std::vector<spdk_io_channel *> channels;

    void *ctx; // lib ctx_sz bytes, or null
};

namespace tarn::spdk_compat
{

// Sends a message the layer itself depends on (channel release, unregister completion,
// iteration steps): when the ring is full it is kept aside and still delivered. 0 or -ENOMEM.
int thread_send_internal(spdk_thread *thread, spdk_msg_fn fn, void *ctx);

// Pollers (poller.cpp), called by the poll on the thread's own POSIX thread.
int thread_run_pollers(spdk_thread *thread, uint64_t now_ticks);
void thread_free_pollers(spdk_thread *thread);

// One registration of an io_device pointer. Lives until its unregistration has completed.
// Fields are guarded by lib_mutex(), except the callbacks and sizes, fixed at registration.
struct io_device_record {
    void *io_device;
    spdk_io_channel_create_cb create_cb;
    spdk_io_channel_destroy_cb destroy_cb;
    uint32_t ctx_bytes;
    char name[64];
    uint32_t channel_count;  // channels not yet destroyed, on every thread
    uint32_t for_each_count; // iterations over its channels not yet completed
    bool unregistered;
    spdk_io_device_unregister_cb unregister_cb;
    spdk_thread *unregister_thread;
};

// Registered devices by pointer; an unregistered device leaves the map at once, its record
// living on until its channels are gone. Caller holds lib_mutex().
std::unordered_map<void *, io_device_record *> &devices_locked();

// The channel of `dev` held on `thread`, or null. Caller holds lib_mutex().
spdk_io_channel *find_channel_locked(spdk_thread *thread, const io_device_record *dev);

// Queues the unregister completion once nothing of the device is left. Caller holds lib_mutex().
void maybe_complete_unregister_locked(io_device_record *dev);

// At the end of the thread library: reports devices never unregistered and drops those that
// hold no channel (io_channel.cpp).
void release_leftover_devices();

// Number of channels held on `thread` (io_channel.cpp).
size_t thread_channel_count(spdk_thread *thread);

// Guards the list of threads, the registry of I/O devices and every thread's channel list.
// Never held while a callback of the caller runs.
std::mutex &lib_mutex();

// Every thread not yet destroyed, in creation order (ascending id). Caller holds lib_mutex().
std::vector<spdk_thread *> &threads_locked();

} // namespace tarn::spdk_compat
