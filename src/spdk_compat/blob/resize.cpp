// Changing a blob's cluster map on the md thread: resize (grow or shrink) and the claim of one
// cluster of a thin blob at its first write. Both hold the blob's map lock; a resize swaps in a
// new map only while the blob's I/O is frozen and drained.
#include <cstring>
#include <new>

#include "store_internal.h"

namespace tarn::blob
{

// Runs w->fn at once, inside this call, when the lock is free; otherwise queues w until map_unlock
// hands the lock over. The waiter is not copied, so it must stay alive until its fn runs. Since fn
// may free it before map_lock returns, callers touch nothing of their context afterwards.
void map_lock(spdk_blob *blob, waiter *w)
{
    if (!blob->map_busy) {
        blob->map_busy = true;
        w->fn(w, 0);
        return;
    }
    blob->map_waiters.push(w);
}

// Hands the lock straight to the oldest waiter without clearing map_busy, so no newcomer can slip
// in between.
void map_unlock(spdk_blob *blob)
{
    waiter *next = blob->map_waiters.head;
    if (next == nullptr) {
        blob->map_busy = false;
        return;
    }
    // Unlink before the call: fn may free the waiter or queue another one.
    blob->map_waiters.head = next->next;
    if (blob->map_waiters.head == nullptr) {
        blob->map_waiters.tail = nullptr;
    }
    next->fn(next, 0); // the lock passes to it
}

} // namespace tarn::blob

using namespace tarn::blob;

namespace
{

// State of one resize, from spdk_blob_resize to resize_finish. The waiter must stay the first
// member because resize_locked casts the waiter pointer back to the context.
struct resize_ctx {
    waiter w;
    spdk_blob *blob;
    uint64_t target_clusters;
    cluster_map *old_map;
    cluster_map *new_map;
    uint64_t added_from; // new_map entries [added_from, target) were claimed by this grow
    uint64_t added_count;
    int rc;
    spdk_blob_op_complete cb;
    void *arg;
};

// Common end of a resize that reached the map lock. The callback and its argument are copied out
// because ctx is deleted before they are used.
void resize_finish(resize_ctx *ctx, int rc)
{
    spdk_blob *blob = ctx->blob;
    auto cb = ctx->cb;
    void *arg = ctx->arg;
    delete ctx;
    map_unlock(blob);
    blob->resize_in_progress = false;
    cb(arg, rc);
}

// Drops a map that was never published, along with the clusters claimed for it. added_count is
// still 0 when alloc_clusters failed, so then only the map is freed.
void resize_undo_grow(resize_ctx *ctx)
{
    if (ctx->new_map != nullptr) {
        if (ctx->added_count > 0 && !ctx->blob->thin) {
            free_clusters(ctx->blob->bs, ctx->new_map->entries + ctx->added_from, ctx->added_count);
        }
        cluster_map_free(ctx->new_map);
        ctx->new_map = nullptr;
    }
}

// On success the old map is freed here; on failure the blob still uses it and the new one goes
// instead.
void resize_unfrozen(void *arg, int)
{
    auto *ctx = static_cast<resize_ctx *>(arg);
    if (ctx->rc != 0) {
        resize_undo_grow(ctx);
    } else {
        cluster_map_free(ctx->old_map); // no channel can still be reading it
    }
    resize_finish(ctx, ctx->rc);
}

// Swaps the maps if the freeze succeeded. Either way it goes on to io_unfreeze, and ctx->rc
// carries the result across to resize_unfrozen.
void resize_frozen(void *arg, int rc)
{
    auto *ctx = static_cast<resize_ctx *>(arg);
    spdk_blob *blob = ctx->blob;
    ctx->rc = rc;
    if (rc == 0) {
        cluster_map *old_map = blob->map.load(std::memory_order_relaxed);
        ctx->old_map = old_map;
        // A shrink releases the clusters past the new end; they become free only once a
        // metadata version without them is durable.
        for (uint64_t i = ctx->target_clusters; i < old_map->num_clusters; i++) {
            blob_release_cluster(blob, old_map->entries[i]);
        }
        blob->map.store(ctx->new_map, std::memory_order_release);
        blob->num_clusters.store(ctx->target_clusters, std::memory_order_release);
        // The blob owns the new map from here on.
        ctx->new_map = nullptr;
        // The resize only marks the blob dirty; it completes without writing the new size to the
        // device.
        blob->dirty = true;
    }
    io_unfreeze(blob, resize_unfrozen, ctx);
}

// New clusters of a grow are zeroed before the map that names them is published, so a read cannot
// return what they held before.
void resize_zeroed(void *arg, int rc)
{
    auto *ctx = static_cast<resize_ctx *>(arg);
    if (rc != 0) {
        resize_undo_grow(ctx);
        resize_finish(ctx, rc);
        return;
    }
    io_freeze(ctx->blob, resize_frozen, ctx);
}

// Builds the new map under the lock, which stays held until resize_finish. No claim can therefore
// change the old map between this copy and the swap.
void resize_locked(waiter *w, int)
{
    auto *ctx = reinterpret_cast<resize_ctx *>(w);
    spdk_blob *blob = ctx->blob;
    const cluster_map *cur = blob->map.load(std::memory_order_relaxed);
    uint64_t n = ctx->target_clusters;
    if (n == cur->num_clusters) {
        resize_finish(ctx, 0);
        return;
    }
    ctx->new_map = cluster_map_new(n);
    if (ctx->new_map == nullptr) {
        resize_finish(ctx, -ENOMEM);
        return;
    }
    // Entries both maps share. Going from 10 to 14 clusters keeps 10 and fills entries 10 to 13;
    // going from 10 to 6 keeps 6 and adds none.
    uint64_t keep = n < cur->num_clusters ? n : cur->num_clusters;
    std::memcpy(ctx->new_map->entries, cur->entries, keep * 4);
    if (n > keep) {
        ctx->added_from = keep;
        if (blob->thin) {
            for (uint64_t i = keep; i < n; i++) {
                ctx->new_map->entries[i] = unallocated_cluster;
            }
        } else {
            int rc = alloc_clusters(blob->bs, n - keep, ctx->new_map->entries + keep);
            if (rc != 0) {
                resize_undo_grow(ctx);
                resize_finish(ctx, rc); // -ENOSPC: nothing changed
                return;
            }
            ctx->added_count = n - keep;
            zero_new_clusters(blob->bs, ctx->new_map->entries + keep, n - keep, resize_zeroed, ctx);
            return;
        }
    }
    io_freeze(blob, resize_frozen, ctx);
}

} // namespace

// Checks the request, then queues for the map lock. cb_fn may run before this returns, as it does
// for a refused request or an unchanged size.
void spdk_blob_resize(struct spdk_blob *blob, uint64_t sz, spdk_blob_op_complete cb_fn,
                      void *cb_arg)
{
    TARN_BS_MD_THREAD_OR(blob->bs, cb_fn(cb_arg, -EINVAL); return );
    if (blob->resize_in_progress) {
        cb_fn(cb_arg, -EBUSY);
        return;
    }
    if (sz == blob->num_clusters.load(std::memory_order_relaxed)) {
        cb_fn(cb_arg, 0);
        return;
    }
    uint64_t cur = blob->num_clusters.load(std::memory_order_relaxed);
    spdk_blob_store *bs = blob->bs;
    // Early refusal only; alloc_clusters decides later under the lock. With 100 data clusters and
    // 90 in use, growing from 5 to 16 needs 11 but finds 10. A thin blob skips this because its
    // grow claims no clusters.
    if (!blob->thin && sz > cur &&
        sz - cur > bs->clusters_used.size() - bs->clusters_used.count_set()) {
        cb_fn(cb_arg, -ENOSPC);
        return;
    }
    auto *ctx = new (std::nothrow) resize_ctx{};
    if (ctx == nullptr) {
        cb_fn(cb_arg, -ENOMEM);
        return;
    }
    ctx->w.fn = resize_locked;
    ctx->blob = blob;
    ctx->target_clusters = sz;
    ctx->cb = cb_fn;
    ctx->arg = cb_arg;
    blob->resize_in_progress = true;
    map_lock(blob, &ctx->w);
}

namespace
{

// State of one cluster claim. The waiter comes first for the cast in claim_locked, and
// data_cluster lives here because the zeroing works on it after claim_locked has returned.
struct claim_ctx {
    waiter w;
    spdk_blob *blob;
    uint64_t blob_cluster;
    uint32_t data_cluster;
    io_done cb;
    void *arg;
};

void claim_finish(claim_ctx *ctx, int rc)
{
    io_done cb = ctx->cb;
    void *arg = ctx->arg;
    delete ctx;
    cb(arg, rc);
}

void claim_synced(waiter *w, int rc)
{
    claim_finish(reinterpret_cast<claim_ctx *>(w), rc);
}

// Publishes the cluster in the live map only after it has been zeroed. If zeroing failed, the map
// was never touched and the cluster goes back to the store.
void claim_zeroed(void *arg, int rc)
{
    auto *ctx = static_cast<claim_ctx *>(arg);
    spdk_blob *blob = ctx->blob;
    if (rc != 0) {
        free_clusters(blob->bs, &ctx->data_cluster, 1);
        map_unlock(blob);
        claim_finish(ctx, rc);
        return;
    }
    cluster_map_set(blob->map.load(std::memory_order_relaxed), ctx->blob_cluster,
                    ctx->data_cluster);
    blob->dirty = true;
    map_unlock(blob);
    // The write that asked for the cluster completes once the claim is durable.
    ctx->w.fn = claim_synced;
    // The waiter left the lock queue when claim_locked ran, so it can be reused for the sync, with
    // claim_synced as its new fn.
    blob_sync(blob, &ctx->w);
}

void claim_locked(waiter *w, int)
{
    auto *ctx = reinterpret_cast<claim_ctx *>(w);
    spdk_blob *blob = ctx->blob;
    cluster_map *map = blob->map.load(std::memory_order_relaxed);
    // The blob may have shrunk while this claim waited: a claim for cluster 7 fails if a resize to
    // 5 clusters got the lock first.
    if (ctx->blob_cluster >= map->num_clusters) {
        map_unlock(blob);
        claim_finish(ctx, -EINVAL);
        return;
    }
    if (map->entries[ctx->blob_cluster] != unallocated_cluster) {
        map_unlock(blob); // another write claimed it first
        claim_finish(ctx, 0);
        return;
    }
    int rc = alloc_clusters(blob->bs, 1, &ctx->data_cluster);
    if (rc != 0) {
        map_unlock(blob);
        claim_finish(ctx, rc);
        return;
    }
    zero_new_clusters(blob->bs, &ctx->data_cluster, 1, claim_zeroed, ctx);
}

} // namespace

// Gives a thin blob's cluster a data cluster. cb gets 0 as well when the cluster turns out to be
// allocated already, and it may run before this returns.
void tarn::blob::thin_claim(spdk_blob *blob, uint64_t blob_cluster, io_done cb, void *arg)
{
    auto *ctx = new (std::nothrow) claim_ctx{};
    if (ctx == nullptr) {
        cb(arg, -ENOMEM);
        return;
    }
    ctx->w.fn = claim_locked;
    ctx->blob = blob;
    ctx->blob_cluster = blob_cluster;
    ctx->cb = cb;
    ctx->arg = arg;
    map_lock(blob, &ctx->w);
}
