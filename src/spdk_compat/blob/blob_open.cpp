// Opening a blob (reading its newest metadata version), the registry of open blobs, and close.
#include <cstring>
#include <new>

#include "spdk/env.h"
#include "store_internal.h"

namespace tarn::blob
{

bool on_md_thread(const spdk_blob_store *bs)
{
    return spdk_get_thread() == bs->md_thread;
}

// An id has 1 in its upper half and the blob's first metadata page in the lower half. Pages come
// in pairs, so that page must be even and the next one must exist too. For example 0x100000006 is
// page 6 and pair 3, valid with at least 8 metadata pages.
bool blob_id_valid(const spdk_blob_store *bs, spdk_blob_id id, uint64_t *pair_out)
{
    if ((id >> 32) != 1) {
        return false;
    }
    uint64_t first_page = id & 0xffffffffull;
    if (first_page % 2 != 0 || first_page + 2 > bs->geo.md_pages) {
        return false;
    }
    *pair_out = first_page / 2;
    return true;
}

// Exceptions from the container stop here and become an error code, as the callers work with
// return values.
int blob_registry_add(spdk_blob_store *bs, spdk_blob *blob)
{
    try {
        bs->blobs->emplace(blob->id, blob);
    } catch (...) {
        return -ENOMEM;
    }
    return 0;
}

// Drops only the entry. The blob itself is released separately with blob_free.
void blob_registry_remove(spdk_blob_store *bs, spdk_blob *blob)
{
    bs->blobs->erase(blob->id);
}

spdk_blob *blob_registry_find(spdk_blob_store *bs, spdk_blob_id id)
{
    auto it = bs->blobs->find(id);
    return it == bs->blobs->end() ? nullptr : it->second;
}

// Frees the map and both arrays along with the blob. Code that hands one of them to another owner
// must clear the field first, as close_finish does for the cache.
void blob_free(spdk_blob *blob)
{
    cluster_map_free(blob->map.load(std::memory_order_relaxed));
    std::free(blob->durable_chain);
    std::free(blob->released);
    delete blob;
}

// Leaves the result empty, so no freed pointer stays behind in it.
void md_read_result_free(md_read_result *r)
{
    cluster_map_free(r->map);
    std::free(r->chain);
    *r = md_read_result{};
}

namespace
{

// Reads the two slots of a pair, then the chain of the newest live root.
struct md_read_ctx {
    spdk_blob_store *bs;
    spdk_blob_id id;
    md_read_result *out;
    uint8_t *buf; // two pages: the pair, later one chain page at a time
    uint64_t seq;
    // Running count that md_extents_to_map updates for the root and then for each chain page. It
    // must equal the blob's cluster count at the end.
    uint64_t filled;
    uint32_t next_page;
    uint32_t position;
    uint32_t chain_total;
    io_done cb;
    void *arg;
};

// Single exit of the read. On failure the caller's result is emptied; on success its map and chain
// belong to the caller. The callback comes last, after the context and buffer are gone.
void md_read_finish(md_read_ctx *ctx, int rc)
{
    if (rc != 0) {
        md_read_result_free(ctx->out);
    }
    io_done cb = ctx->cb;
    void *arg = ctx->arg;
    spdk_dma_free(ctx->buf);
    delete ctx;
    cb(arg, rc);
}

void chain_read(void *arg, int rc);

// Alternates with chain_read, one page at a time, until chain_total pages have been read. Each
// page number is recorded in the chain array before its page is read.
void read_next_chain(md_read_ctx *ctx)
{
    if (ctx->position == ctx->chain_total) {
        int rc = ctx->filled == ctx->out->map->num_clusters ? 0 : -EILSEQ;
        if (rc != 0) {
            SPDK_ERRLOG("blob 0x%" PRIx64 " metadata does not cover its size\n", ctx->id);
        }
        md_read_finish(ctx, rc);
        return;
    }
    ctx->out->chain[ctx->position] = ctx->next_page;
    md_read_pages(ctx->bs, ctx->buf, md_device_page(ctx->bs, ctx->next_page), 1, chain_read, ctx);
}

void chain_read(void *arg, int rc)
{
    auto *ctx = static_cast<md_read_ctx *>(arg);
    if (rc != 0) {
        md_read_finish(ctx, rc);
        return;
    }
    auto *chain = reinterpret_cast<md_chain_page *>(ctx->buf);
    // Raised before the checks, so the chain pages are expected to be numbered from 1. With
    // chain_total 2 the positions checked are 1 and 2.
    ctx->position++;
    // The order matters: the page is checked first, then its fields against the blob's id,
    // sequence and position, and only then do its extents go into the map.
    if (md_page_check(chain, ctx->bs->store_id) != md_kind_chain ||
        md_parse_chain(ctx->bs, chain, ctx->id, ctx->seq, ctx->position) != 0 ||
        md_extents_to_map(ctx->bs, chain->extents, chain->extent_count, ctx->out->thin,
                          ctx->out->map, &ctx->filled) != 0) {
        SPDK_ERRLOG("blob 0x%" PRIx64 " chain page %u is damaged\n", ctx->id, ctx->position);
        md_read_finish(ctx, -EILSEQ);
        return;
    }
    // Must be taken now, because the next read overwrites the buffer.
    ctx->next_page = chain->next;
    read_next_chain(ctx);
}

// Picks one of the two root slots, starts the map from the root's own extents and then follows the
// chain. A pair with no usable slot and a tombstone both end as -ENOENT.
void pair_read(void *arg, int rc)
{
    auto *ctx = static_cast<md_read_ctx *>(arg);
    if (rc != 0) {
        md_read_finish(ctx, rc);
        return;
    }
    pair_pick pick = md_pair_pick(ctx->buf, ctx->bs->store_id, ctx->id);
    int slot = pick.slot;
    uint64_t pair = (ctx->id & 0xffffffffull) / 2;
    if (slot >= 0 && pick.damaged_slot == (ctx->bs->pair_newest_slot.test(pair) ? 1 : 0)) {
        // Only a clean load trusts the saved slot bits without reading: after a recovery the
        // newest slot is the intact one, and the load has reported the damage already.
        SPDK_WARNLOG("blob 0x%" PRIx64 ": its newest metadata (slot %d) is unreadable; the "
                     "older version in slot %d is used\n",
                     ctx->id, pick.damaged_slot, slot);
    }
    if (slot < 0) {
        md_read_finish(ctx, -ENOENT);
        return;
    }
    ctx->out->newest_slot = slot;
    // Both slots were read together, so slot 1 starts one page into the buffer.
    auto *root = reinterpret_cast<md_root_page *>(ctx->buf + slot * page_bytes);
    if (root->header.kind == md_kind_tombstone) {
        md_read_finish(ctx, -ENOENT);
        return;
    }
    ctx->out->thin = (root->flags & root_flag_thin) != 0;
    ctx->out->map =
        md_parse_root(ctx->bs, root, ctx->id) == 0 ? cluster_map_new(root->num_clusters) : nullptr;
    // The extra entry keeps the size above zero for a root without chain pages, so a null result
    // means that the allocation failed.
    ctx->out->chain = static_cast<uint32_t *>(std::malloc((root->chain_pages + 1) * 4ull));
    if (ctx->out->map == nullptr || ctx->out->chain == nullptr ||
        md_extents_to_map(ctx->bs, root->extents, root->root_extents, ctx->out->thin, ctx->out->map,
                          &ctx->filled) != 0) {
        SPDK_ERRLOG("blob 0x%" PRIx64 " root page is damaged or too large\n", ctx->id);
        md_read_finish(ctx, ctx->out->map == nullptr ? -ENOMEM : -EILSEQ);
        return;
    }
    ctx->out->chain_count = root->chain_pages;
    ctx->seq = root->header.seq;
    // With no chain pages the total is 0, and read_next_chain goes straight to the final coverage
    // check.
    ctx->chain_total = root->chain_pages;
    ctx->next_page = root->first_chain;
    read_next_chain(ctx);
}

} // namespace

// Both out and the store must stay valid until the callback, which may run before this returns if
// memory is short. The low half of the id is the pair's first page.
void md_read_blob(spdk_blob_store *bs, spdk_blob_id id, md_read_result *out, io_done cb, void *arg)
{
    *out = md_read_result{};
    auto *ctx = new (std::nothrow) md_read_ctx{};
    uint8_t *buf = static_cast<uint8_t *>(spdk_dma_malloc(2 * page_bytes, page_bytes, nullptr));
    if (ctx == nullptr || buf == nullptr) {
        delete ctx;
        spdk_dma_free(buf);
        cb(arg, -ENOMEM);
        return;
    }
    ctx->bs = bs;
    ctx->id = id;
    ctx->out = out;
    ctx->buf = buf;
    ctx->cb = cb;
    ctx->arg = arg;
    md_read_pages(bs, buf, md_device_page(bs, id & 0xffffffffull), 2, pair_read, ctx);
}

} // namespace tarn::blob

using namespace tarn::blob;

namespace
{

struct open_ctx {
    waiter w; // first: the open waits as a waiter of the blob
    spdk_blob *blob;
    md_read_result md;
    spdk_blob_op_with_handle_complete cb;
    void *arg;
};

void open_waiter_done(waiter *w, int rc)
{
    // This cast relies on w being the first member of open_ctx.
    auto *ctx = reinterpret_cast<open_ctx *>(w);
    spdk_blob *blob = rc == 0 ? ctx->blob : nullptr;
    auto cb = ctx->cb;
    void *arg = ctx->arg;
    delete ctx;
    cb(arg, blob, rc);
}

// Completes every open waiting on this blob, after a device read or a cache hit. The context
// passed in is one of those waiters and is deleted when they run, so its md must be freed or moved
// out before that.
void open_md_read(void *arg, int rc)
{
    auto *ctx = static_cast<open_ctx *>(arg);
    spdk_blob *blob = ctx->blob;
    spdk_blob_store *bs = blob->bs;
    waiter *waiters = blob->open_waiters.take_all();
    if (rc != 0) {
        // The blob leaves the registry before the callbacks run, so an open retried from a
        // callback starts a new read.
        blob_registry_remove(bs, blob);
        blob_free(blob);
        md_read_result_free(&ctx->md);
        run_waiters(waiters, rc);
        return;
    }
    if (ctx->md.newest_slot) {
        bs->pair_newest_slot.set(blob->pair);
    } else {
        bs->pair_newest_slot.clear(blob->pair);
    }
    blob->thin = ctx->md.thin;
    // Release order pairs with the acquire load in op_submit: a channel thread that sees the
    // pointer also sees the map's contents.
    blob->map.store(ctx->md.map, std::memory_order_release);
    blob->num_clusters.store(ctx->md.map->num_clusters, std::memory_order_release);
    blob->durable_chain = ctx->md.chain;
    blob->durable_chain_count = ctx->md.chain_count;
    // The blob now owns the map and chain, so the context lets go of them.
    ctx->md = md_read_result{};
    blob->st = spdk_blob::state::open;
    // All references are counted before any callback runs. With three waiters the count is 3, so a
    // first callback that closes the blob at once brings it to 2 and does not tear it down under
    // the others.
    for (waiter *w = waiters; w != nullptr; w = w->next) {
        blob->open_count++;
    }
    run_waiters(waiters, 0);
}

} // namespace

void spdk_blob_open_opts_init(struct spdk_blob_open_opts *opts, size_t opts_size)
{
    if (opts == nullptr) {
        return;
    }
    std::memset(opts, 0, opts_size);
    // A field is written only if it lies wholly within the size the caller gave, since the
    // caller's structure may be shorter than this one. The memset keeps to the same limit.
    if (opts_size >= offsetof(spdk_blob_open_opts, clear_method) + sizeof(opts->clear_method)) {
        opts->clear_method = BLOB_CLEAR_WITH_DEFAULT;
    }
    if (opts_size >= offsetof(spdk_blob_open_opts, opts_size) + sizeof(opts->opts_size)) {
        opts->opts_size = opts_size;
    }
}

void spdk_bs_open_blob(struct spdk_blob_store *bs, spdk_blob_id blobid,
                       spdk_blob_op_with_handle_complete cb_fn, void *cb_arg)
{
    spdk_bs_open_blob_ext(bs, blobid, nullptr, cb_fn, cb_arg);
}

// An open blob gains a reference, one being deleted gives -EBUSY, and one still being read gets
// another waiter. Otherwise a new blob is registered and its metadata fetched. The options are
// ignored.
void spdk_bs_open_blob_ext(struct spdk_blob_store *bs, spdk_blob_id blobid,
                           struct spdk_blob_open_opts *, spdk_blob_op_with_handle_complete cb_fn,
                           void *cb_arg)
{
    TARN_BS_MD_THREAD_OR(bs, cb_fn(cb_arg, nullptr, -EINVAL); return );
    uint64_t pair = 0;
    if (!blob_id_valid(bs, blobid, &pair) || !bs->pairs_used.test(pair)) {
        cb_fn(cb_arg, nullptr, -ENOENT);
        return;
    }
    spdk_blob *blob = blob_registry_find(bs, blobid);
    if (blob != nullptr && blob->st == spdk_blob::state::open) {
        blob->open_count++;
        cb_fn(cb_arg, blob, 0);
        return;
    }
    if (blob != nullptr && blob->st == spdk_blob::state::deleting) {
        cb_fn(cb_arg, nullptr, -EBUSY);
        return;
    }
    auto *ctx = new (std::nothrow) open_ctx{};
    if (ctx == nullptr) {
        cb_fn(cb_arg, nullptr, -ENOMEM);
        return;
    }
    ctx->w.fn = open_waiter_done;
    ctx->cb = cb_fn;
    ctx->arg = cb_arg;
    if (blob != nullptr) { // being opened: share that read
        ctx->blob = blob;
        blob->open_waiters.push(&ctx->w);
        return;
    }
    blob = new (std::nothrow) spdk_blob{};
    if (blob != nullptr) {
        blob->bs = bs;
        blob->id = blobid;
        blob->pair = pair;
    }
    // Registering before the read starts is what lets a second open find this blob and share the
    // read.
    if (blob == nullptr || blob_registry_add(bs, blob) != 0) {
        delete blob;
        delete ctx;
        cb_fn(cb_arg, nullptr, -ENOMEM);
        return;
    }
    ctx->blob = blob;
    // Queued before the cache is tried, because open_md_read may run right here and completes only
    // the opens already in the list.
    blob->open_waiters.push(&ctx->w);
    if (md_cache_take(bs, blobid, &ctx->md)) {
        open_md_read(ctx, 0); // the newest version is in memory: nothing to read
        return;
    }
    md_read_blob(bs, blobid, &ctx->md, open_md_read, ctx);
}

namespace
{

// Serves two waits in turn, first for the map lock and then for the sync. The casts back from the
// waiter need it to stay the first member.
struct close_ctx {
    waiter w;
    spdk_blob *blob;
    spdk_blob_op_complete cb;
    void *arg;
};

// Releases the map lock, then frees the blob only if no one has reopened it and no map change or
// sync is in progress. Otherwise the blob stays registered and the close still reports its result.
void close_finish(close_ctx *ctx, int rc)
{
    spdk_blob *blob = ctx->blob;
    auto cb = ctx->cb;
    void *arg = ctx->arg;
    delete ctx;
    map_unlock(blob);
    if (rc != 0) {
        blob->open_count++; // a failed close leaves the blob open, as it was
    } else if (blob->open_count == 0 && !blob->map_busy && !blob->sync_in_flight) {
        blob_registry_remove(blob->bs, blob);
        if (!blob->dirty && blob->released_count == 0) { // memory matches the device
            md_cache_put(blob->bs, blob->id,
                         md_cached{blob->map.load(std::memory_order_relaxed), blob->thin,
                                   blob->durable_chain, blob->durable_chain_count});
            // The cache entry holds these pointers now; clearing them keeps blob_free from
            // releasing them.
            blob->map.store(nullptr, std::memory_order_relaxed);
            blob->durable_chain = nullptr;
        }
        blob_free(blob);
    }
    cb(arg, rc);
}

void close_synced(waiter *w, int rc)
{
    close_finish(reinterpret_cast<close_ctx *>(w), rc);
}

void close_locked(waiter *w, int rc)
{
    auto *ctx = reinterpret_cast<close_ctx *>(w);
    // The blob can be reopened while the close waits for the lock. The sync is then skipped, and
    // close_finish sees the new reference and keeps the blob.
    if (rc != 0 || ctx->blob->open_count > 0) {
        close_finish(ctx, rc);
        return;
    }
    ctx->w.fn = close_synced;
    blob_sync(ctx->blob, &ctx->w);
}

} // namespace

// Only the close that drops the last reference does any work; with a count of 3 the first two
// complete at once. During that last close the blob is still registered as open, so a new open can
// revive it, while a further close gets -EBADF.
void spdk_blob_close(struct spdk_blob *blob, spdk_blob_op_complete cb_fn, void *cb_arg)
{
    TARN_BS_MD_THREAD_OR(blob->bs, cb_fn(cb_arg, -EINVAL); return );
    if (blob->st != spdk_blob::state::open || blob->open_count == 0) {
        cb_fn(cb_arg, -EBADF);
        return;
    }
    if (--blob->open_count > 0) {
        cb_fn(cb_arg, 0);
        return;
    }
    auto *ctx = new (std::nothrow) close_ctx{};
    if (ctx == nullptr) {
        // Takes back the decrement above, so the caller still holds its reference and can close
        // again.
        blob->open_count++;
        cb_fn(cb_arg, -ENOMEM);
        return;
    }
    ctx->w.fn = close_locked;
    ctx->blob = blob;
    ctx->cb = cb_fn;
    ctx->arg = cb_arg;
    // Wait for a resize or a thin claim under way, then write what changed.
    map_lock(blob, &ctx->w);
}

spdk_blob_id spdk_blob_get_id(struct spdk_blob *blob)
{
    return blob->id;
}

// Reads an atomic value, so unlike open and close it does not require the md thread.
uint64_t spdk_blob_get_num_clusters(struct spdk_blob *blob)
{
    return blob->num_clusters.load(std::memory_order_acquire);
}
