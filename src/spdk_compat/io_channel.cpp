// I/O devices and their per-thread channels.
//
// A device is registered under an opaque pointer. Each SPDK thread holds at most one channel per
// device, counted by its gets and puts; the last put destroys the channel on its own thread, one
// message later, so a get that follows at once reuses it. Unregistering a device completes, on the
// unregistering thread, only once every channel of it has been destroyed and every iteration over
// its channels has ended.
#include <cstring>
#include <new>

#include "spdk/log.h"
#include "spdk/thread.h"
#include "thread_internal.h"

using tarn::spdk_compat::lib_mutex;
using tarn::spdk_compat::thread_send_internal;
using tarn::spdk_compat::thread_state;

namespace tarn::spdk_compat
{

// The caller must hold lib_mutex while using the returned reference. The map is a function-local
// static, so it is built on first use, whatever the order of static initialisation. It holds only
// registered devices: unregistering erases the entry although the record may live on.
std::unordered_map<void *, io_device_record *> &devices_locked()
{
    static std::unordered_map<void *, io_device_record *> devices;
    return devices;
}

void release_leftover_devices()
{
    std::lock_guard lock(lib_mutex());
    auto &devices = devices_locked();
    for (auto it = devices.begin(); it != devices.end();) {
        io_device_record *dev = it->second;
        SPDK_ERRLOG("io_device %s (%p) still registered at the end of the thread library\n",
                    dev->name, dev->io_device);
        // A record still in use is kept, because its channels point to it through ch->dev. An idle
        // one has nothing left that would free it later.
        if (dev->channel_count == 0 && dev->for_each_count == 0) {
            it = devices.erase(it);
            delete dev;
        } else {
            ++it;
        }
    }
}

// The count includes channels whose last put has been made but whose release message has not yet
// run.
size_t thread_channel_count(spdk_thread *thread)
{
    std::lock_guard lock(lib_mutex());
    return thread->channels.size();
}

} // namespace tarn::spdk_compat

using tarn::spdk_compat::io_device_record;

namespace
{

// Rounds the header up to the strictest fundamental alignment, so the context placed behind it
// suits any ordinary type. With an alignment of 16, a 40-byte header would become (40 + 15) / 16 *
// 16 = 48 bytes.
constexpr size_t channel_header_bytes = (sizeof(spdk_io_channel) + alignof(max_align_t) - 1) /
                                        alignof(max_align_t) * alignof(max_align_t);

// Runs as a message on the unregistering thread with lib_mutex not taken here, so the callback may
// itself register or unregister devices. The record is freed after the callback, which still needs
// its io_device.
void complete_unregister_msg(void *arg)
{
    auto *dev = static_cast<io_device_record *>(arg);
    if (dev->unregister_cb != nullptr) {
        dev->unregister_cb(dev->io_device);
    }
    delete dev;
}

} // namespace

namespace tarn::spdk_compat
{

// Called with lib_mutex held wherever a count drops or the device becomes unregistered, since any
// of these may be the last condition. With two channels open at unregistration, the first
// destruction leaves a count of 1 and returns; the second reaches 0 and queues the completion.
void maybe_complete_unregister_locked(io_device_record *dev)
{
    if (!dev->unregistered || dev->channel_count != 0 || dev->for_each_count != 0) {
        return;
    }
    if (thread_send_internal(dev->unregister_thread, complete_unregister_msg, dev) != 0) {
        SPDK_ERRLOG("io_device %s: unregister completion cannot be queued\n", dev->name);
    }
}

// Compares records, not device addresses. An address registered again gets a new record, so a
// channel left from the earlier registration is not mistaken for one of the new device.
spdk_io_channel *find_channel_locked(spdk_thread *thread, const io_device_record *dev)
{
    for (spdk_io_channel *ch : thread->channels) {
        if (ch->dev == dev) {
            return ch;
        }
    }
    return nullptr;
}

} // namespace tarn::spdk_compat

namespace
{

using tarn::spdk_compat::find_channel_locked;
using tarn::spdk_compat::maybe_complete_unregister_locked;

void remove_channel_locked(spdk_io_channel *ch)
{
    auto &channels = ch->thread->channels;
    for (size_t i = 0; i < channels.size(); i++) {
        if (channels[i] == ch) {
            channels.erase(channels.begin() + static_cast<ptrdiff_t>(i));
            return;
        }
    }
}

// Must run on the channel's own thread. The steps are ordered so that no lookup finds a dying
// channel and the device record outlives the callback.
void destroy_channel(spdk_io_channel *ch)
{
    // Kept in a local because ch is freed before the count is lowered.
    io_device_record *dev = ch->dev;
    {
        std::lock_guard lock(lib_mutex());
        // Taken off the list first, so a get made from within destroy_cb cannot pick up this
        // channel again.
        remove_channel_locked(ch);
    }
    // Called without the lock, since the callback may put channels or make other calls that take
    // lib_mutex.
    if (dev->destroy_cb != nullptr) {
        dev->destroy_cb(dev->io_device, spdk_io_channel_get_ctx(ch));
    }
    free(ch);
    std::lock_guard lock(lib_mutex());
    // Lowered only after the callback has returned; otherwise the unregistration could complete
    // and delete the record while destroy_cb was still using the device.
    dev->channel_count--;
    maybe_complete_unregister_locked(dev);
}

// Each last put queues one of these, and only the final one may free the channel. For put, get,
// put before any message runs, pending_releases is 2 and ref is 0: the first message lowers it to
// 1 and returns, the second reaches 0 and destroys.
void release_channel_msg(void *arg)
{
    auto *ch = static_cast<spdk_io_channel *>(arg);
    ch->pending_releases--;
    if (ch->ref > 0 || ch->pending_releases > 0) {
        return; // taken again since the put, or a later put's message will release it
    }
    destroy_channel(ch);
}

// Looks up or makes the channel under the lock. *created tells whether create_cb must run.
spdk_io_channel *get_channel_locked(spdk_thread *thread, void *io_device, bool *created)
{
    auto &devices = tarn::spdk_compat::devices_locked();
    auto it = devices.find(io_device);
    if (it == devices.end()) {
        SPDK_ERRLOG("io_device %p not registered\n", io_device);
        return nullptr;
    }
    io_device_record *dev = it->second;
    spdk_io_channel *ch = find_channel_locked(thread, dev);
    if (ch != nullptr) {
        // Also revives a channel whose ref has dropped to 0 while its release message is queued.
        // *created stays false, so create_cb is not run a second time.
        ch->ref++;
        return ch;
    }
    // One zeroed block holds header and context, so create_cb starts from a zeroed context and
    // pending_releases starts at 0.
    ch = static_cast<spdk_io_channel *>(calloc(1, channel_header_bytes + dev->ctx_bytes));
    if (ch == nullptr) {
        return nullptr;
    }
    // push_back may throw, and the callers are C functions. Catching it here, before the device's
    // count is raised, leaves only the block to free.
    try {
        thread->channels.push_back(ch);
    } catch (const std::bad_alloc &) {
        free(ch);
        return nullptr;
    }
    ch->thread = thread;
    ch->dev = dev;
    ch->ref = 1;
    // Raised under the same lock that found the device, so an unregistration on another thread
    // sees this channel and waits for it.
    dev->channel_count++;
    *created = true;
    return ch;
}

} // namespace

extern "C" {

// Returns nothing, so failures show up only in the log and in later gets that return null. The
// record is prepared before the lock is taken.
void spdk_io_device_register(void *io_device, spdk_io_channel_create_cb create_cb,
                             spdk_io_channel_destroy_cb destroy_cb, uint32_t ctx_size,
                             const char *name)
{
    if (io_device == nullptr) {
        SPDK_ERRLOG("null io_device cannot be registered\n");
        return;
    }
    auto *dev = new (std::nothrow) io_device_record();
    if (dev == nullptr) {
        SPDK_ERRLOG("no memory to register io_device %p\n", io_device);
        return;
    }
    dev->io_device = io_device;
    dev->create_cb = create_cb;
    dev->destroy_cb = destroy_cb;
    dev->ctx_bytes = ctx_size;
    if (name != nullptr) {
        // The name is copied, and cut if too long, so the caller's string need not outlive this
        // call.
        snprintf(dev->name, sizeof(dev->name), "%s", name);
    } else {
        snprintf(dev->name, sizeof(dev->name), "%p", io_device);
    }
    std::lock_guard lock(lib_mutex());
    try {
        // emplace does not replace an existing entry: on a duplicate the first registration stays
        // in force and the new record is dropped.
        if (!tarn::spdk_compat::devices_locked().emplace(io_device, dev).second) {
            SPDK_ERRLOG("io_device %s (%p) already registered\n", dev->name, io_device);
            delete dev;
        }
    } catch (const std::bad_alloc &) {
        SPDK_ERRLOG("no memory to register io_device %p\n", io_device);
        delete dev;
    }
}

// Needs an SPDK thread because the completion is sent there as a message. Even with no channels
// open, unregister_cb therefore runs after this call and not inside it.
void spdk_io_device_unregister(void *io_device, spdk_io_device_unregister_cb unregister_cb)
{
    spdk_thread *thread = spdk_get_thread();
    if (thread == nullptr) {
        SPDK_ERRLOG("io_device %p unregistered outside an SPDK thread\n", io_device);
        return;
    }
    std::lock_guard lock(lib_mutex());
    auto &devices = tarn::spdk_compat::devices_locked();
    auto it = devices.find(io_device);
    if (it == devices.end()) {
        SPDK_ERRLOG("io_device %p not registered\n", io_device);
        return;
    }
    io_device_record *dev = it->second;
    // From here on new gets fail, while existing channels keep working through ch->dev. The
    // address is also free to be registered again.
    devices.erase(it);
    dev->unregistered = true;
    dev->unregister_cb = unregister_cb;
    dev->unregister_thread = thread;
    maybe_complete_unregister_locked(dev);
}

// Works in two steps: the channel is found or made under the lock, then create_cb runs without it.
// A null result means no channel was taken and nothing needs to be put.
struct spdk_io_channel *spdk_get_io_channel(void *io_device)
{
    spdk_thread *thread = spdk_get_thread();
    if (thread == nullptr) {
        SPDK_ERRLOG("channel of io_device %p asked for outside an SPDK thread\n", io_device);
        return nullptr;
    }
    if (thread->state.load(std::memory_order_acquire) == thread_state::exited) {
        SPDK_ERRLOG("thread %s has exited; no channel\n", spdk_thread_get_name(thread));
        return nullptr;
    }
    bool created = false;
    spdk_io_channel *ch;
    {
        std::lock_guard lock(lib_mutex());
        ch = get_channel_locked(thread, io_device, &created);
    }
    // Leaves early on failure, on reuse of a channel that is already set up, or when the device
    // has no create_cb.
    if (ch == nullptr || !created || ch->dev->create_cb == nullptr) {
        return ch;
    }
    // The device cannot complete its unregistration while this channel is counted.
    io_device_record *dev = ch->dev;
    // Runs unlocked because a create callback may get channels of other devices, which takes
    // lib_mutex again.
    int rc = dev->create_cb(io_device, spdk_io_channel_get_ctx(ch));
    if (rc == 0) {
        return ch;
    }
    SPDK_ERRLOG("io_device %s: channel creation failed: %d\n", dev->name, rc);
    // Undoes what get_channel_locked did. destroy_cb is not called, so a create_cb that fails must
    // release whatever it had acquired. The device may have been unregistered meanwhile, hence the
    // final check.
    std::lock_guard lock(lib_mutex());
    remove_channel_locked(ch);
    free(ch);
    dev->channel_count--;
    maybe_complete_unregister_locked(dev);
    return nullptr;
}

void spdk_put_io_channel(struct spdk_io_channel *ch)
{
    spdk_thread *thread = spdk_get_thread();
    // ref and pending_releases are plain counters changed on the channel's own thread, so a put
    // from elsewhere is refused.
    if (thread != ch->thread) {
        SPDK_ERRLOG("channel of %s put on another thread than %s; ignored\n", ch->dev->name,
                    spdk_thread_get_name(ch->thread));
        return;
    }
    if (ch->ref == 0) {
        SPDK_ERRLOG("channel of %s put more often than taken; ignored\n", ch->dev->name);
        return;
    }
    ch->ref--;
    if (ch->ref > 0) {
        return;
    }
    // Counts the queued message, so that an earlier one still in the queue knows it is not the
    // last.
    ch->pending_releases++;
    if (thread_send_internal(thread, release_channel_msg, ch) != 0) {
        ch->pending_releases--;
        destroy_channel(ch);
    }
}

void *spdk_io_channel_get_ctx(struct spdk_io_channel *ch)
{
    return reinterpret_cast<char *>(ch) + channel_header_bytes;
}

// The exact inverse of spdk_io_channel_get_ctx, valid only for a pointer that function returned,
// not for one into the middle of the context.
struct spdk_io_channel *spdk_io_channel_from_ctx(void *ctx)
{
    return reinterpret_cast<spdk_io_channel *>(static_cast<char *>(ctx) - channel_header_bytes);
}

struct spdk_thread *spdk_io_channel_get_thread(struct spdk_io_channel *ch)
{
    return ch->thread;
}

// Still valid after the device is unregistered, since the record lasts until its last channel is
// gone.
void *spdk_io_channel_get_io_device(struct spdk_io_channel *ch)
{
    return ch->dev->io_device;
}

} // extern "C"
