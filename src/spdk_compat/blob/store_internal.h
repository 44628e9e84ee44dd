// What the blobstore's sources share: the store, the blob, the per-thread channel and the
// helpers each concern offers the others. Threads: fields marked "md thread" are touched only on
// the thread that loaded or initialised the store; I/O channel state only on its own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <unordered_map>

#include "bit_array.h"
#include "format.h"
#include "spdk/blob.h"
#include "spdk/log.h"
#include "spdk/thread.h"

namespace tarn::blob
{

// A callback waiting for an md-thread event; embedded in the waiting operation's context.
struct waiter {
    waiter *next = nullptr;
    void (*fn)(waiter *w, int rc) = nullptr;
};

// FIFO of waiters, intrusive: no allocation.
struct waiter_list {
    waiter *head = nullptr;
    waiter *tail = nullptr;
    bool empty() const { return head == nullptr; }
    void push(waiter *w)
    {
        w->next = nullptr;
        if (tail) {
            tail->next = w;
        } else {
            head = w;
        }
        tail = w;
    }
    waiter *take_all()
    {
        waiter *h = head;
        head = tail = nullptr;
        return h;
    }
};
// Calls every waiter of a detached list with rc, in order.
void run_waiters(waiter *list, int rc);

// A blob's cluster map: entry i is the data cluster of blob cluster i, or unallocated_cluster.
// Replaced (never resized in place) while I/O is frozen; single entries of a thin blob are filled
// in on the md thread, read by I/O threads through atomic_ref.
struct cluster_map {
    uint64_t num_clusters = 0;
    uint32_t *entries = nullptr; // malloc'd, num_clusters entries
};
cluster_map *cluster_map_new(uint64_t num_clusters);
void cluster_map_free(cluster_map *map);
uint32_t cluster_map_get(const cluster_map *map, uint64_t i);
void cluster_map_set(cluster_map *map, uint64_t i, uint32_t data_cluster);

// What a load found: blobs served, served from their older slot, and left out.
struct load_report {
    uint64_t loaded = 0; // including those rolled back
    uint64_t rolled_back = 0;
    uint64_t dropped = 0;
};

// Appended to every line of a load that refuses a device it may not judge empty.
#define TARN_BS_FRESH_START_HINT                                                                   \
    "the device is left as it is; to start afresh deliberately, zero its first 8 KiB (both "       \
    "super block copies), which discards every blob"

// The newest durable metadata version of a closed blob, as an open would read it.
struct md_cached {
    cluster_map *map = nullptr;
    bool thin = false;
    uint32_t *chain = nullptr; // chain pages (md page indices)
    uint32_t chain_count = 0;
};

} // namespace tarn::blob

struct spdk_blob_store {
    spdk_bs_dev *dev = nullptr;
    spdk_thread *md_thread = nullptr;
    spdk_io_channel *md_dev_channel = nullptr; // device channel used on the md thread
    tarn::blob::geometry geo;
    uint64_t store_id = 0;
    char bstype[SPDK_BLOBSTORE_TYPE_LENGTH] = {};
    uint32_t max_channel_ops = 512;
    bool io_device_registered = false;

    // Super block (md thread). sb holds what the next super write records.
    tarn::blob::super_block *sb = nullptr; // DMA buffer of one page
    int sb_copy = 0;                       // copy holding the newest durable super block
    bool sb_clean_on_disk = false;
    uint64_t sb_durable_root_limit = 0;
    uint64_t sb_durable_chain_floor = 0;
    uint32_t sb_stale_copies = 0; // copies to rewrite before the first change after a load
    bool sb_write_in_flight = false;
    tarn::blob::waiter_list sb_waiters_in_flight; // satisfied by the write in flight
    tarn::blob::waiter_list sb_waiters_pending;   // arrived during it; may need another

    uint64_t md_seq_next = 1;     // sequence number of the next md page version (md thread)
    tarn::blob::load_report load; // what the load found, for its summary line

    // Allocation state (md thread). A cluster or md page released by a blob stays set here
    // until the metadata write that records its release is durable.
    tarn::blob::bit_array clusters_used; // per data cluster
    // Per data cluster: clear only for a free cluster known to read as zeros (zeroed at init or
    // when its blob was deleted); not saved, so after a load every bit is set.
    tarn::blob::bit_array clusters_unzeroed;
    // Per data cluster: handed to a blob without being known zero; zeroed before it is used.
    tarn::blob::bit_array clusters_to_zero;
    tarn::blob::bit_array pairs_used;       // per pair p: md pages 2p and 2p + 1 (a blob root)
    tarn::blob::bit_array chains_used;      // per chain slot j: md page md_pages - 1 - j
    tarn::blob::bit_array pair_newest_slot; // per pair: slot of its newest root or tombstone
    uint64_t root_limit = 0;                // roots lie in md pages [0, root_limit)
    uint64_t chain_floor = 0;               // chain pages lie in [chain_floor, md_pages)

    // Open blobs and blobs being opened or deleted, by id (md thread).
    std::unordered_map<spdk_blob_id, spdk_blob *> *blobs = nullptr;
    // Durable metadata of closed blobs (md_cache.cpp; md thread).
    std::unordered_map<spdk_blob_id, tarn::blob::md_cached> *md_cache = nullptr;
    uint64_t md_cache_clusters = 0; // cluster map entries held by md_cache
    uint32_t md_ops_in_flight = 0;  // creates, deletes and syncs under way (md thread)

    // Group commit (md thread, md_io.cpp): one device flush serves every caller that asked
    // before it started.
    uint32_t flushes_in_flight = 0;
    bool flush_kick_posted = false; // a message that starts the next flush is queued
    tarn::blob::waiter_list flush_waiters_pending;

    // One-page DMA buffers of finished metadata writes, kept for the next ones (md_pages.cpp).
    void *md_pages_spare = nullptr; // singly linked through each page's first bytes
    uint32_t md_pages_spare_count = 0;

    void *teardown = nullptr; // the unload or destroy under way
    void *zero_buf = nullptr; // zeroed DMA buffer for devices without write_zeroes
    uint64_t zero_buf_bytes = 0;
};

struct spdk_blob {
    spdk_blob_store *bs = nullptr;
    spdk_blob_id id = 0;
    uint64_t pair = 0; // md page 2 * pair is slot 0 of its root

    enum class state { opening, open, deleting } st = state::opening;
    uint32_t open_count = 0; // md thread
    bool thin = false;

    // Read by I/O threads without a lock; replaced on the md thread only while frozen.
    std::atomic<tarn::blob::cluster_map *> map{nullptr};
    std::atomic<uint64_t> num_clusters{0}; // for spdk_blob_get_num_clusters from any thread
    std::atomic<bool> frozen{false};       // I/O is queued on its channel while set

    // Metadata state (md thread).
    bool dirty = false;                // in-memory state differs from the newest durable version
    uint32_t *durable_chain = nullptr; // chain pages (md page indices) of the newest version
    uint32_t durable_chain_count = 0;
    uint32_t *released = nullptr; // data clusters dropped by shrinks, freed after the next sync
    uint32_t released_count = 0;
    uint32_t released_cap = 0;
    bool sync_in_flight = false;
    tarn::blob::waiter_list sync_waiters_in_flight;
    tarn::blob::waiter_list sync_waiters_pending;
    bool resize_in_progress = false;      // from spdk_blob_resize's call to its completion
    bool map_busy = false;                // a resize or a thin cluster claim is changing the map
    tarn::blob::waiter_list map_waiters;  // claims and a resize waiting for map_busy
    tarn::blob::waiter_list open_waiters; // opens waiting for the md read (state opening)
    int open_status = 0;
};

namespace tarn::blob
{

// Threads and checks.
bool on_md_thread(const spdk_blob_store *bs);
#define TARN_BS_MD_THREAD_OR(bs, action)                                                           \
    do {                                                                                           \
        if (!tarn::blob::on_md_thread(bs)) {                                                       \
            SPDK_ERRLOG("blobstore metadata call off its metadata thread\n");                      \
            action;                                                                                \
        }                                                                                          \
    } while (0)

// Device I/O on the md thread (md_io.cpp). Offsets in 4 KiB device pages or io units.
using io_done = void (*)(void *arg, int rc);
void md_read_pages(spdk_blob_store *bs, void *buf, uint64_t device_page, uint64_t pages, io_done cb,
                   void *arg);
void md_write_pages(spdk_blob_store *bs, void *buf, uint64_t device_page, uint64_t pages,
                    io_done cb, void *arg);
void md_flush(spdk_blob_store *bs, io_done cb, void *arg);
// Makes data clusters read as zeros (write_zeroes, else writes of a zero buffer).
void zero_clusters(spdk_blob_store *bs, const uint32_t *clusters, uint64_t count, io_done cb,
                   void *arg);
// The same for the clusters of a fresh allocation that are not known to be zero.
void zero_new_clusters(spdk_blob_store *bs, const uint32_t *clusters, uint64_t count, io_done cb,
                       void *arg);
void clear_md_region(spdk_blob_store *bs, enum bs_clear_method method, io_done cb, void *arg);
// Write-zeroes of every data cluster at once; -ENOTSUP on a device without write_zeroes.
void zero_data_region(spdk_blob_store *bs, io_done cb, void *arg);
inline uint64_t md_device_page(const spdk_blob_store *bs, uint64_t md_page)
{
    return bs->geo.md_start_page + md_page;
}

// Super block (super.cpp).
// Waits until the device holds a super block that marks the store not clean and covers the
// in-memory root_limit and chain_floor; w->fn runs with 0 or the write's error.
void sb_ensure_dirty(spdk_blob_store *bs, waiter *w);
// Writes the super block now with the given clean flag (unload), then flushes.
void sb_write(spdk_blob_store *bs, bool clean, io_done cb, void *arg);
// The copy a load uses. fallback: the other copy is not intact, so it may have been the newer
// one and this copy's limits and clean flag are not trusted.
struct sb_choice {
    int copy = -1;
    bool fallback = false;
};
// Chooses and checks the copy a load uses, with a line naming any damage. -EILSEQ only when
// neither copy carries the magic (the device has never held a store); -EUCLEAN for damage,
// -ENOTSUP for another format, -EINVAL for a store that does not fit the device.
int sb_choose(const super_block *copies, const spdk_bs_dev *dev, sb_choice *out);

// Allocation (alloc.cpp).
int alloc_pair(spdk_blob_store *bs, uint64_t *pair_out);
int alloc_chain_pages(spdk_blob_store *bs, uint32_t count, uint32_t *md_pages_out);
void free_chain_pages(spdk_blob_store *bs, const uint32_t *md_pages, uint32_t count);
void free_pair(spdk_blob_store *bs, uint64_t pair);
// Claims count free data clusters, those known to be zero first, then the lowest; -ENOSPC,
// with nothing claimed, if short. The others are marked in clusters_to_zero, which
// zero_new_clusters serves.
int alloc_clusters(spdk_blob_store *bs, uint64_t count, uint32_t *out);
void free_clusters(spdk_blob_store *bs, const uint32_t *clusters, uint64_t count);
// Frees clusters that have just been zeroed: the next owner gets them without a device call.
void free_zeroed_clusters(spdk_blob_store *bs, const uint32_t *clusters, uint64_t count);
uint64_t chain_slot_of_page(const spdk_blob_store *bs, uint32_t md_page);

// Zeroed DMA buffers of `pages` metadata pages (md_pages.cpp, md thread). Single pages come
// from the store's spares when it has one; nullptr when memory runs out.
void *md_pages_alloc(spdk_blob_store *bs, uint64_t pages);
void md_pages_free(spdk_blob_store *bs, void *buf, uint64_t pages);
void md_pages_spares_free(spdk_blob_store *bs);

// Blob metadata (md_serialize.cpp, blob_md.cpp).
struct md_image {
    void *pages = nullptr;   // DMA (md_pages_alloc): chain pages 1..n, then the root page
    uint32_t page_count = 0; // pages allocated
    uint32_t chain_count = 0;
    uint32_t *chain_md_pages = nullptr; // malloc'd; nullptr without chain pages
};
int md_image_build(spdk_blob *blob, uint64_t seq, md_image *img);
int md_image_tombstone(spdk_blob_store *bs, spdk_blob_id id, uint64_t seq, md_image *img);
void md_image_free(spdk_blob_store *bs, md_image *img);
// Parses a root and its chain pages into a map; -EILSEQ for anything inconsistent.
int md_parse_root(const spdk_blob_store *bs, const md_root_page *root, spdk_blob_id id);
int md_parse_chain(const spdk_blob_store *bs, const md_chain_page *chain, spdk_blob_id id,
                   uint64_t seq, uint32_t position);
int md_extents_to_map(const spdk_blob_store *bs, const md_extent *extents, uint32_t count,
                      bool thin, cluster_map *map, uint64_t *filled);
void blob_free(spdk_blob *blob);
int blob_registry_add(spdk_blob_store *bs, spdk_blob *blob);
void blob_registry_remove(spdk_blob_store *bs, spdk_blob *blob);
spdk_blob *blob_registry_find(spdk_blob_store *bs, spdk_blob_id id);
void md_write_version(spdk_blob_store *bs, md_image *img, uint64_t root_md_page, io_done cb,
                      void *arg);
// Writes the blob's in-memory state as a new durable version; w->fn gets the result.
void blob_sync(spdk_blob *blob, waiter *w);
bool blob_id_valid(const spdk_blob_store *bs, spdk_blob_id id, uint64_t *pair_out);
// Reads a pair and its chain: fills map, thin, chain pages; -ENOENT when no live root.
struct md_read_result {
    cluster_map *map = nullptr;
    bool thin = false;
    uint32_t *chain = nullptr;
    uint32_t chain_count = 0;
    int newest_slot = 0;
};
void md_read_blob(spdk_blob_store *bs, spdk_blob_id id, md_read_result *out, io_done cb, void *arg);
void md_read_result_free(md_read_result *r);

// The cache of closed blobs' metadata (md_cache.cpp). put takes ownership of the entry's
// memory; take moves an entry out into a read result (with the pair's newest slot) or returns
// false when the blob is not cached.
bool md_cache_new(spdk_blob_store *bs);
void md_cache_free(spdk_blob_store *bs);
void md_cache_put(spdk_blob_store *bs, spdk_blob_id id, md_cached entry);
bool md_cache_take(spdk_blob_store *bs, spdk_blob_id id, md_read_result *out);

// Resize and map changes (resize.cpp).
void map_lock(spdk_blob *blob, waiter *w);
void map_unlock(spdk_blob *blob);
int blob_release_cluster(spdk_blob *blob, uint32_t data_cluster);

// Channels and I/O (blob_io.cpp).
void io_device_register(spdk_blob_store *bs);
// Runs done(arg, rc) once every channel has stopped translating I/O of blob and every I/O of
// it already sent to the device has completed; later I/O is queued until io_unfreeze.
void io_freeze(spdk_blob *blob, io_done done, void *arg);
void io_unfreeze(spdk_blob *blob, io_done done, void *arg);
// Claims a cluster of a thin blob on the md thread for a write (blob_io.cpp calls, resize.cpp
// serves).
void thin_claim(spdk_blob *blob, uint64_t blob_cluster, io_done cb, void *arg);

// Recovery and masks (recovery.cpp, masks.cpp).
// whole_region: every md page is read and classified by its kind, for a load whose limits are
// not trusted; otherwise only [0, root_limit) and [chain_floor, md_pages).
void recover_store(spdk_blob_store *bs, bool whole_region, io_done cb, void *arg);
void masks_load(spdk_blob_store *bs, io_done cb, void *arg);
void masks_save(spdk_blob_store *bs, io_done cb, void *arg);
int store_alloc_state(spdk_blob_store *bs);

} // namespace tarn::blob
