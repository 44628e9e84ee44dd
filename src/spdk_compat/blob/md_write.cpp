// Writing a new version of a blob's metadata: chain pages first, a flush, then the root in the
// slot of its pair that does not hold the newest version, and a flush. A crash at any point
// leaves the previous version whole, so a torn write never costs a blob that was durable.
#include <new>

#include "spdk/env.h"
#include "store_internal.h"

namespace tarn::blob
{

void run_waiters(waiter *list, int rc)
{
    while (list != nullptr) {
        waiter *next = list->next;
        list->fn(list, rc);
        list = next;
    }
}

namespace
{

struct version_write {
    spdk_blob_store *bs;
    md_image *img;
    uint64_t root_md_page;
    uint32_t next_chain; // chain pages written so far
    waiter sb_wait;
    io_done cb;
    void *arg;
};

void version_done(version_write *vw, int rc)
{
    vw->bs->md_ops_in_flight--;
    io_done cb = vw->cb;
    void *arg = vw->arg;
    delete vw;
    cb(arg, rc);
}

void root_flushed(void *arg, int rc)
{
    version_done(static_cast<version_write *>(arg), rc);
}

void root_written(void *arg, int rc)
{
    auto *vw = static_cast<version_write *>(arg);
    if (rc != 0) {
        version_done(vw, rc);
        return;
    }
    md_flush(vw->bs, root_flushed, vw);
}

void write_root(void *arg, int rc)
{
    auto *vw = static_cast<version_write *>(arg);
    if (rc != 0) {
        version_done(vw, rc);
        return;
    }
    auto *root = static_cast<uint8_t *>(vw->img->pages) + vw->img->chain_count * page_bytes;
    md_write_pages(vw->bs, root, md_device_page(vw->bs, vw->root_md_page), 1, root_written, vw);
}

void write_next_chain(void *arg, int rc)
{
    auto *vw = static_cast<version_write *>(arg);
    if (rc != 0) {
        version_done(vw, rc);
        return;
    }
    if (vw->next_chain == vw->img->chain_count) {
        // Chain pages must be durable before a root that points at them can be.
        if (vw->img->chain_count > 0) {
            md_flush(vw->bs, write_root, vw);
        } else {
            write_root(vw, 0);
        }
        return;
    }
    uint32_t i = vw->next_chain++;
    auto *page = static_cast<uint8_t *>(vw->img->pages) + i * page_bytes;
    md_write_pages(vw->bs, page, md_device_page(vw->bs, vw->img->chain_md_pages[i]), 1,
                   write_next_chain, vw);
}

void super_ready(waiter *w, int rc)
{
    auto *vw = reinterpret_cast<version_write *>(reinterpret_cast<uint8_t *>(w) -
                                                 offsetof(version_write, sb_wait));
    write_next_chain(vw, rc);
}

} // namespace

// Writes img (chain pages, then root at root_md_page) after the super block marks the store
// dirty and covers every page written. img stays owned by the caller.
void md_write_version(spdk_blob_store *bs, md_image *img, uint64_t root_md_page, io_done cb,
                      void *arg)
{
    auto *vw = new (std::nothrow) version_write{};
    if (vw == nullptr) {
        cb(arg, -ENOMEM);
        return;
    }
    vw->bs = bs;
    vw->img = img;
    vw->root_md_page = root_md_page;
    vw->cb = cb;
    vw->arg = arg;
    vw->sb_wait.fn = super_ready;
    bs->md_ops_in_flight++;
    sb_ensure_dirty(bs, &vw->sb_wait);
}

namespace
{

struct sync_ctx {
    spdk_blob *blob;
    md_image img;
    int slot;
    uint32_t *released; // clusters whose release this version records
    uint32_t released_count;
    waiter *waiters; // completed by this version
};

void sync_start(spdk_blob *blob);

void keep_released(spdk_blob *blob, uint32_t *clusters, uint32_t count)
{
    // Put back what a failed version was to release; if memory runs out they stay allocated,
    // which wastes space until the next load but never hands out a cluster still in use.
    for (uint32_t i = 0; i < count; i++) {
        blob_release_cluster(blob, clusters[i]);
    }
    std::free(clusters);
}

void sync_written(void *arg, int rc)
{
    auto *ctx = static_cast<sync_ctx *>(arg);
    spdk_blob *blob = ctx->blob;
    spdk_blob_store *bs = blob->bs;
    if (rc == 0) {
        if (ctx->slot) {
            bs->pair_newest_slot.set(blob->pair);
        } else {
            bs->pair_newest_slot.clear(blob->pair);
        }
        free_chain_pages(bs, blob->durable_chain, blob->durable_chain_count);
        std::free(blob->durable_chain);
        blob->durable_chain = ctx->img.chain_md_pages;
        blob->durable_chain_count = ctx->img.chain_count;
        ctx->img.chain_md_pages = nullptr;
        free_clusters(bs, ctx->released, ctx->released_count);
        std::free(ctx->released);
    } else {
        // The new chain pages may be referenced by a root that reached the device: they stay
        // allocated. The same slot is written again next time.
        SPDK_ERRLOG("blob 0x%" PRIx64 " metadata write failed: %d\n", blob->id, rc);
        blob->dirty = true;
        keep_released(blob, ctx->released, ctx->released_count);
    }
    md_image_free(bs, &ctx->img);
    waiter *done = ctx->waiters;
    delete ctx;
    blob->sync_in_flight = false;
    waiter *later = nullptr;
    if (!blob->sync_waiters_pending.empty()) {
        if (blob->dirty) {
            sync_start(blob);
        } else {
            later = blob->sync_waiters_pending.take_all();
        }
    }
    // A waiter may be the blob's last close, which frees it: nothing touches blob after this.
    run_waiters(done, rc);
    run_waiters(later, 0);
}

void sync_start(spdk_blob *blob)
{
    spdk_blob_store *bs = blob->bs;
    waiter *waiters = blob->sync_waiters_pending.take_all();
    auto *ctx = new (std::nothrow) sync_ctx{};
    int rc = ctx ? md_image_build(blob, bs->md_seq_next, &ctx->img) : -ENOMEM;
    if (rc != 0) {
        delete ctx;
        run_waiters(waiters, rc);
        return;
    }
    bs->md_seq_next++;
    ctx->blob = blob;
    ctx->waiters = waiters;
    ctx->slot = bs->pair_newest_slot.test(blob->pair) ? 0 : 1;
    ctx->released = blob->released;
    ctx->released_count = blob->released_count;
    blob->released = nullptr;
    blob->released_count = blob->released_cap = 0;
    blob->dirty = false;
    blob->sync_in_flight = true;
    md_write_version(bs, &ctx->img, 2 * blob->pair + static_cast<uint64_t>(ctx->slot), sync_written,
                     ctx);
}

} // namespace

void blob_sync(spdk_blob *blob, waiter *w)
{
    if (!blob->sync_in_flight && !blob->dirty) {
        w->fn(w, 0);
        return;
    }
    // A sync asked for during another one needs a version that starts after it was asked.
    blob->sync_waiters_pending.push(w);
    if (!blob->sync_in_flight) {
        sync_start(blob);
    }
}

int blob_release_cluster(spdk_blob *blob, uint32_t data_cluster)
{
    if (data_cluster == unallocated_cluster) {
        return 0;
    }
    if (blob->released_count == blob->released_cap) {
        uint32_t cap = blob->released_cap ? blob->released_cap * 2 : 16;
        auto *grown = static_cast<uint32_t *>(std::realloc(blob->released, cap * 4ull));
        if (grown == nullptr) {
            return -ENOMEM; // the cluster stays allocated: leaked until the next load
        }
        blob->released = grown;
        blob->released_cap = cap;
    }
    blob->released[blob->released_count++] = data_cluster;
    return 0;
}

} // namespace tarn::blob

namespace
{

struct user_sync {
    tarn::blob::waiter w;
    spdk_blob_op_complete cb;
    void *arg;
};

void user_sync_done(tarn::blob::waiter *w, int rc)
{
    auto *u = reinterpret_cast<user_sync *>(w);
    spdk_blob_op_complete cb = u->cb;
    void *arg = u->arg;
    delete u;
    cb(arg, rc);
}

} // namespace

void spdk_blob_sync_md(struct spdk_blob *blob, spdk_blob_op_complete cb_fn, void *cb_arg)
{
    TARN_BS_MD_THREAD_OR(blob->bs, cb_fn(cb_arg, -EINVAL); return );
    auto *u = new (std::nothrow) user_sync{};
    if (u == nullptr) {
        cb_fn(cb_arg, -ENOMEM);
        return;
    }
    u->w.fn = user_sync_done;
    u->cb = cb_fn;
    u->arg = cb_arg;
    tarn::blob::blob_sync(blob, &u->w);
}
