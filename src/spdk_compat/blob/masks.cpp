// The allocation masks saved by a clean unload and read back by a clean load: data cluster
// bits, md page bits and pair slot bits, one CRC32C over all of them kept in the super block.
#include <cstring>
#include <new>

#include "spdk/env.h"
#include "store_internal.h"

namespace tarn::blob
{

namespace
{

struct mask_layout {
    uint64_t cluster_words;
    uint64_t page_words;
    uint64_t slot_words;
};

mask_layout layout_of(const spdk_blob_store *bs)
{
    return {(bs->geo.data_clusters + 63) / 64, (bs->geo.md_pages + 63) / 64,
            (bs->geo.md_pages / 2 + 63) / 64};
}

void set_bit(uint64_t *words, uint64_t i)
{
    words[i / 64] |= 1ull << (i % 64);
}
bool get_bit(const uint64_t *words, uint64_t i)
{
    return (words[i / 64] >> (i % 64)) & 1;
}

struct mask_ctx {
    spdk_blob_store *bs;
    uint64_t *buf; // mask_pages pages, at least 2
    io_done cb;
    void *arg;
};

void mask_finish(mask_ctx *ctx, int rc)
{
    io_done cb = ctx->cb;
    void *arg = ctx->arg;
    spdk_dma_free(ctx->buf);
    delete ctx;
    cb(arg, rc);
}

mask_ctx *mask_start(spdk_blob_store *bs, io_done cb, void *arg)
{
    auto *ctx = new (std::nothrow) mask_ctx{bs, nullptr, cb, arg};
    if (ctx != nullptr) {
        // At least a pair: a clean load reads one into it after the masks.
        uint64_t pages = bs->geo.mask_pages < 2 ? 2 : bs->geo.mask_pages;
        ctx->buf =
            static_cast<uint64_t *>(spdk_dma_zmalloc(pages * page_bytes, page_bytes, nullptr));
    }
    if (ctx == nullptr || ctx->buf == nullptr) {
        delete ctx;
        cb(arg, -ENOMEM);
        return nullptr;
    }
    return ctx;
}

void masks_flushed(void *arg, int rc)
{
    mask_finish(static_cast<mask_ctx *>(arg), rc);
}

void masks_written(void *arg, int rc)
{
    auto *ctx = static_cast<mask_ctx *>(arg);
    if (rc != 0) {
        mask_finish(ctx, rc);
        return;
    }
    md_flush(ctx->bs, masks_flushed, ctx);
}

// Applies saved masks; false when they contradict the store's layout.
bool masks_apply(spdk_blob_store *bs, const uint64_t *buf)
{
    mask_layout l = layout_of(bs);
    const uint64_t *pages = buf + l.cluster_words;
    const uint64_t *slots = pages + l.page_words;
    bs->clusters_used.load_words(buf);
    for (uint64_t p = 0; 2 * p + 1 < bs->geo.md_pages; p++) {
        bool a = get_bit(pages, 2 * p), b = get_bit(pages, 2 * p + 1);
        if (2 * p < bs->root_limit) {
            if (a != b) {
                return false;
            }
            if (a) {
                bs->pairs_used.set(p);
            }
        }
        if (get_bit(slots, p)) {
            bs->pair_newest_slot.set(p);
        }
    }
    for (uint64_t page = bs->chain_floor; page < bs->geo.md_pages; page++) {
        if (get_bit(pages, page)) {
            bs->chains_used.set(chain_slot_of_page(bs, static_cast<uint32_t>(page)));
        }
    }
    return true;
}

uint64_t first_used_pair(const spdk_blob_store *bs)
{
    uint64_t pair = 0;
    while (!bs->pairs_used.test(pair)) {
        pair++;
    }
    return pair;
}

// Drops what the masks said and rebuilds the state from the metadata, as after a crash.
void masks_recover(mask_ctx *ctx)
{
    spdk_blob_store *bs = ctx->bs;
    io_done cb = ctx->cb;
    void *cb_arg = ctx->arg;
    spdk_dma_free(ctx->buf);
    delete ctx;
    store_alloc_state(bs);
    bs->load = load_report{};
    bs->sb_clean_on_disk = false; // recovery first marks the store dirty on its next change
    recover_store(bs, false, cb, cb_arg);
}

void first_pair_read(void *arg, int rc)
{
    auto *ctx = static_cast<mask_ctx *>(arg);
    spdk_blob_store *bs = ctx->bs;
    if (rc != 0) {
        mask_finish(ctx, rc);
        return;
    }
    uint64_t pair = first_used_pair(bs);
    pair_pick pick = md_pair_pick(ctx->buf, bs->store_id, blob_id_of_pair(2 * pair));
    if (pick.intact_pages == 0 && pick.damaged_slot < 0) {
        SPDK_WARNLOG("blobstore saved masks name blob 0x%" PRIx64 " but its metadata holds no "
                     "page of this store; recovering from metadata\n",
                     blob_id_of_pair(2 * pair));
        masks_recover(ctx);
        return;
    }
    mask_finish(ctx, 0);
}

void masks_read(void *arg, int rc)
{
    auto *ctx = static_cast<mask_ctx *>(arg);
    spdk_blob_store *bs = ctx->bs;
    if (rc != 0) {
        mask_finish(ctx, rc);
        return;
    }
    if (crc32c(ctx->buf, bs->sb->mask_bytes) != bs->sb->mask_crc32c || !masks_apply(bs, ctx->buf)) {
        // The super block says clean but the masks are damaged: rebuild them from the
        // metadata, as after a crash.
        SPDK_WARNLOG("blobstore allocation masks damaged; recovering from metadata\n");
        masks_recover(ctx);
        return;
    }
    bs->load.loaded = bs->pairs_used.count_set();
    if (bs->load.loaded == 0) {
        mask_finish(ctx, 0);
        return;
    }
    uint64_t first = first_used_pair(bs);
    // One read shows whether the md region still holds this store: a zeroed or overwritten
    // region would otherwise pass as a store whose blobs all fail to open.
    md_read_pages(bs, ctx->buf, md_device_page(bs, 2 * first), 2, first_pair_read, ctx);
}

} // namespace

void masks_save(spdk_blob_store *bs, io_done cb, void *arg)
{
    mask_ctx *ctx = mask_start(bs, cb, arg);
    if (ctx == nullptr) {
        return;
    }
    mask_layout l = layout_of(bs);
    uint64_t *pages = ctx->buf + l.cluster_words;
    uint64_t *slots = pages + l.page_words;
    std::memcpy(ctx->buf, bs->clusters_used.words(), l.cluster_words * 8);
    for (uint64_t p = 0; p < bs->pairs_used.size(); p++) {
        if (bs->pairs_used.test(p)) {
            set_bit(pages, 2 * p);
            set_bit(pages, 2 * p + 1);
        }
        if (bs->pair_newest_slot.test(p)) {
            set_bit(slots, p);
        }
    }
    for (uint64_t j = 0; j < bs->chains_used.size(); j++) {
        if (bs->chains_used.test(j)) {
            set_bit(pages, bs->geo.md_pages - 1 - j);
        }
    }
    bs->sb->mask_crc32c = crc32c(ctx->buf, bs->sb->mask_bytes);
    md_write_pages(bs, ctx->buf, bs->geo.mask_start_page, bs->geo.mask_pages, masks_written, ctx);
}

void masks_load(spdk_blob_store *bs, io_done cb, void *arg)
{
    mask_ctx *ctx = mask_start(bs, cb, arg);
    if (ctx != nullptr) {
        md_read_pages(bs, ctx->buf, bs->geo.mask_start_page, bs->geo.mask_pages, masks_read, ctx);
    }
}

} // namespace tarn::blob
