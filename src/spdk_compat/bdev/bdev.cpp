/* The bdev registry: names, openers, removal events and unregistration. */
#include "bdev_internal.h"

#include "spdk/log.h"

#include <mutex>
#include <new>

namespace
{

/* Guards the registry list, every bdev's opener list and removal state, and each opener's
 * closed flag and pending event count. Never held while a callback runs. */
std::mutex g_registry_mu;
struct spdk_bdev *g_registry_head; /* guarded by g_registry_mu */

// The caller must hold g_registry_mu and pass a non-null name. A bdev under removal is not found,
// because bdev_unregister takes it off the list at once; its name can be registered again while
// the old record still waits for its openers to close.
struct spdk_bdev *find_locked(const char *name)
{
    for (struct spdk_bdev *b = g_registry_head; b != nullptr; b = b->next_in_registry) {
        if (b->name == name) {
            return b;
        }
    }
    return nullptr;
}

void unlink_locked(struct spdk_bdev *bdev)
{
    // Walking the links instead of the records lets one assignment remove the head or a later
    // entry alike. A bdev that is not on the list changes nothing.
    for (struct spdk_bdev **pp = &g_registry_head; *pp != nullptr; pp = &(*pp)->next_in_registry) {
        if (*pp == bdev) {
            *pp = bdev->next_in_registry;
            bdev->next_in_registry = nullptr;
            return;
        }
    }
}

/* Runs on the unregistering thread: tells the caller and frees the record. */
void unregister_done_msg(void *arg)
{
    auto *bdev = static_cast<struct spdk_bdev *>(arg);
    if (bdev->unregister_cb != nullptr) {
        bdev->unregister_cb(bdev->unregister_arg, 0);
    }
    delete bdev;
}

/* Every channel is gone: release the module's resources, then report. */
void io_device_gone(void *io_device)
{
    auto *bdev = static_cast<struct spdk_bdev *>(io_device);
    bdev->ops->destruct(bdev);
    bdev->module_ctx = nullptr;
    struct spdk_thread *caller = bdev->unregister_thread;
    // The last close may have happened on another thread, so the result goes back to the thread
    // that called bdev_unregister. A null caller means that call did not come from an SPDK thread;
    // there is no queue to send to, so it is reported here.
    if (caller == nullptr || caller == spdk_get_thread()) {
        unregister_done_msg(bdev);
        return;
    }
    int rc = spdk_thread_send_msg(caller, unregister_done_msg, bdev);
    if (rc != 0) {
        SPDK_ERRLOG("bdev %s: cannot reach the unregistering thread (%d); reporting here\n",
                    bdev->name.c_str(), rc);
        // Without this fallback the record would leak and the caller would never get its callback.
        unregister_done_msg(bdev);
    }
}

/* The last opener has closed a bdev that is being removed. */
void finish_unregister(struct spdk_bdev *bdev)
{
    spdk_io_device_unregister(bdev, io_device_gone);
}

/* Runs on the opener's thread. */
void deliver_remove_msg(void *arg)
{
    auto *desc = static_cast<struct spdk_bdev_desc *>(arg);
    bool deliver;
    {
        std::lock_guard<std::mutex> lock(g_registry_mu);
        desc->pending_events--;
        // A descriptor closed while this message was queued gets no event. Its bdev may already be
        // freed, so that path reads only the descriptor's own fields and deletes it once the count
        // is back at 0.
        deliver = !desc->closed;
        if (!deliver && desc->pending_events == 0) {
            delete desc;
            return;
        }
    }
    if (deliver) {
        desc->event_cb(SPDK_BDEV_EVENT_REMOVE, desc->bdev, desc->event_ctx);
    }
}

} // namespace

int bdev_register(struct spdk_bdev *bdev)
{
    // Dividing avoids overflowing the very product being checked: with 512-byte blocks, more than
    // 36028797018963967 blocks are refused, so the byte size of a registered bdev fits in 64 bits.
    if (bdev->name.empty() || bdev->block_size == 0 || bdev->num_blocks == 0 ||
        bdev->num_blocks > UINT64_MAX / bdev->block_size) {
        return -EINVAL;
    }
    {
        std::lock_guard<std::mutex> lock(g_registry_mu);
        // The lookup and the insertion share one hold of the mutex, so two registrations of the
        // same name cannot both succeed. After an error the caller still owns the bdev.
        if (find_locked(bdev->name.c_str()) != nullptr) {
            return -EEXIST;
        }
        bdev->next_in_registry = g_registry_head;
        g_registry_head = bdev;
    }
    spdk_io_device_register(bdev, bdev_channel_create_cb, bdev_channel_destroy_cb,
                            sizeof(struct bdev_channel), bdev->name.c_str());
    return 0;
}

void bdev_unregister(struct spdk_bdev *bdev, bdev_unregister_cb cb, void *cb_arg)
{
    bool already_removing = false;
    bool no_openers = false;
    {
        std::lock_guard<std::mutex> lock(g_registry_mu);
        // The flag makes removal start once: a second call sends no more events and leaves the
        // stored thread and callback of the first call alone.
        if (bdev->removing) {
            already_removing = true;
        } else {
            bdev->removing = true;
            bdev->unregister_thread = spdk_get_thread();
            bdev->unregister_cb = cb;
            bdev->unregister_arg = cb_arg;
            unlink_locked(bdev);
            for (struct spdk_bdev_desc *d = bdev->descs; d != nullptr; d = d->next_in_bdev) {
                // Counted before the send, so that a close cannot delete the descriptor while its
                // message is queued. The receiving thread needs this mutex too, so it cannot lower
                // the count during the loop. A failed send takes its count back, or the descriptor
                // would never be freed.
                d->pending_events++;
                int rc = spdk_thread_send_msg(d->thread, deliver_remove_msg, d);
                if (rc != 0) {
                    d->pending_events--;
                    SPDK_ERRLOG("bdev %s: removal event not delivered to an opener: %d\n",
                                bdev->name.c_str(), rc);
                }
            }
            // If openers remain, the last spdk_bdev_close finishes the removal instead. Both
            // decide under the mutex and an unlinked bdev gains no new openers, so only one of
            // them calls finish_unregister.
            no_openers = bdev->descs == nullptr;
        }
    }
    if (already_removing) {
        if (cb != nullptr) {
            cb(cb_arg, -EALREADY);
        }
        return;
    }
    if (no_openers) {
        finish_unregister(bdev);
    }
}

int bdev_unregister_by_name(const char *name, const char *module_name, bdev_unregister_cb cb,
                            void *cb_arg)
{
    struct spdk_bdev *bdev;
    {
        std::lock_guard<std::mutex> lock(g_registry_mu);
        bdev = find_locked(name);
        if (bdev == nullptr ||
            (module_name != nullptr && strcmp(bdev->module_name, module_name) != 0)) {
            return -ENODEV;
        }
    }
    // The lock is dropped first because bdev_unregister takes the same non-recursive mutex.
    // Returning 0 means only that the request was handed on; its outcome arrives through cb.
    bdev_unregister(bdev, cb, cb_arg);
    return 0;
}

// Repeated calls return the same bdev until it is unregistered. bdev_unregister unlinks it before
// returning, so a loop that unregisters each result moves on even while openers or channels
// remain.
struct spdk_bdev *bdev_first_from_config(void)
{
    std::lock_guard<std::mutex> lock(g_registry_mu);
    for (struct spdk_bdev *b = g_registry_head; b != nullptr; b = b->next_in_registry) {
        if (b->from_config) {
            return b;
        }
    }
    return nullptr;
}

struct spdk_bdev *spdk_bdev_get_by_name(const char *bdev_name)
{
    if (bdev_name == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_registry_mu);
    return find_locked(bdev_name);
}

struct spdk_bdev *spdk_bdev_first(void)
{
    std::lock_guard<std::mutex> lock(g_registry_mu);
    return g_registry_head;
}

struct spdk_bdev *spdk_bdev_next(struct spdk_bdev *prev)
{
    std::lock_guard<std::mutex> lock(g_registry_mu);
    // Searching from the head means a prev that has been removed is never dereferenced; it just
    // ends the iteration with null. New bdevs go in at the head, so iteration runs from newest to
    // oldest.
    for (struct spdk_bdev *b = g_registry_head; b != nullptr; b = b->next_in_registry) {
        if (b == prev) {
            return b->next_in_registry;
        }
    }
    return nullptr;
}

const char *spdk_bdev_get_name(const struct spdk_bdev *bdev)
{
    return bdev->name.c_str();
}

uint32_t spdk_bdev_get_block_size(const struct spdk_bdev *bdev)
{
    return bdev->block_size;
}

uint64_t spdk_bdev_get_num_blocks(const struct spdk_bdev *bdev)
{
    return bdev->num_blocks;
}

bool spdk_bdev_io_type_supported(struct spdk_bdev *bdev, enum spdk_bdev_io_type io_type)
{
    (void)bdev;
    switch (io_type) {
    case SPDK_BDEV_IO_TYPE_READ:
    case SPDK_BDEV_IO_TYPE_WRITE:
    case SPDK_BDEV_IO_TYPE_UNMAP:
    case SPDK_BDEV_IO_TYPE_FLUSH:
    case SPDK_BDEV_IO_TYPE_WRITE_ZEROES:
        return true;
    default:
        return false;
    }
}

int spdk_bdev_open_ext(const char *bdev_name, bool write, spdk_bdev_event_cb_t event_cb,
                       void *event_ctx, struct spdk_bdev_desc **desc)
{
    if (desc == nullptr || bdev_name == nullptr) {
        return -EINVAL;
    }
    *desc = nullptr;
    if (event_cb == nullptr) {
        SPDK_ERRLOG("bdev %s: an event callback is required to open it\n", bdev_name);
        return -EINVAL;
    }
    struct spdk_thread *thread = spdk_get_thread();
    if (thread == nullptr) {
        SPDK_ERRLOG("bdev %s: cannot be opened from a thread that is not an SPDK thread\n",
                    bdev_name);
        return -ENOTSUP;
    }
    auto *d = new (std::nothrow) spdk_bdev_desc{};
    if (d == nullptr) {
        return -ENOMEM;
    }
    d->thread = thread;
    d->event_cb = event_cb;
    d->event_ctx = event_ctx;
    // The mode is only recorded here; it does not stop other descriptors from opening the same
    // bdev for writing.
    d->write = write;
    // Lookup and linking happen under one hold: either bdev_unregister sees this descriptor and
    // sends it the removal event, or the bdev is already unlinked and the open fails with -ENODEV.
    std::lock_guard<std::mutex> lock(g_registry_mu);
    struct spdk_bdev *bdev = find_locked(bdev_name);
    if (bdev == nullptr) {
        delete d;
        return -ENODEV;
    }
    d->bdev = bdev;
    d->next_in_bdev = bdev->descs;
    bdev->descs = d;
    *desc = d;
    return 0;
}

void spdk_bdev_close(struct spdk_bdev_desc *desc)
{
    if (desc == nullptr) {
        return;
    }
    // Read now because desc may be deleted below, while the bdev is still needed afterwards.
    struct spdk_bdev *bdev = desc->bdev;
    bool last_of_removed;
    {
        std::lock_guard<std::mutex> lock(g_registry_mu);
        for (struct spdk_bdev_desc **pp = &bdev->descs; *pp != nullptr; pp = &(*pp)->next_in_bdev) {
            if (*pp == desc) {
                *pp = desc->next_in_bdev;
                break;
            }
        }
        desc->closed = true;
        // With a removal message still queued, the delete is left to deliver_remove_msg: a count
        // of 1 stays here, the message lowers it to 0, finds closed set and frees the descriptor
        // without calling event_cb.
        if (desc->pending_events == 0) {
            delete desc;
        }
        last_of_removed = bdev->removing && bdev->descs == nullptr;
    }
    if (last_of_removed) {
        finish_unregister(bdev);
    }
}

struct spdk_bdev *spdk_bdev_desc_get_bdev(struct spdk_bdev_desc *desc)
{
    return desc->bdev;
}
