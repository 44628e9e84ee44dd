// Store lifecycle: init, load, unload and destroy, the options and the getters.
#include <cstring>
#include <new>
#include <random>

#include "spdk/env.h"
#include "store_internal.h"

using namespace tarn::blob;

// Writes at most opts_size bytes, so a caller built with a shorter record gets only the leading
// fields it has room for. Fields not set below are zero.
void spdk_bs_opts_init(struct spdk_bs_opts *opts, size_t opts_size)
{
    if (opts == nullptr || opts_size == 0) {
        return;
    }
    spdk_bs_opts d{};
    d.cluster_sz = default_cluster_bytes;
    d.num_md_pages = UINT32_MAX; // chosen from the device size
    d.max_md_ops = 32;
    d.max_channel_ops = 512;
    d.clear_method = BS_CLEAR_WITH_UNMAP;
    d.opts_size = opts_size;
    std::memcpy(opts, &d, opts_size < sizeof(d) ? opts_size : sizeof(d));
}

namespace
{

// Copies the fields the caller's record holds; the rest keep their defaults.
void opts_from_user(const spdk_bs_opts *user, spdk_bs_opts *out)
{
    // Defaults go in first, so fields beyond the end of a shorter caller record keep them. Fields
    // inside the record are taken as they are, zeros included.
    spdk_bs_opts_init(out, sizeof(*out));
    if (user == nullptr) {
        return;
    }
    size_t n = user->opts_size;
    if (n == 0 || n > sizeof(*out)) {
        n = sizeof(*out); // a record from a caller that did not fill opts_size
    }
    std::memcpy(out, user, n);
    // The copy brought in the caller's size; from here on the record is a full one.
    out->opts_size = sizeof(*out);
}

// Allocates the parts of a store that do not depend on its geometry. Returns null with everything
// undone on failure, but leaves the device alone: lifecycle_fail destroys that.
spdk_blob_store *store_new(spdk_bs_dev *dev, const spdk_bs_opts *opts)
{
    auto *bs = new (std::nothrow) spdk_blob_store{};
    if (bs == nullptr) {
        return nullptr;
    }
    bs->dev = dev;
    // The thread that calls init or load becomes the store's metadata thread.
    bs->md_thread = spdk_get_thread();
    bs->max_channel_ops = opts->max_channel_ops;
    bs->sb = static_cast<super_block *>(spdk_dma_zmalloc(page_bytes, page_bytes, nullptr));
    bs->blobs = new (std::nothrow) std::unordered_map<spdk_blob_id, spdk_blob *>();
    bs->md_dev_channel = dev->create_channel(dev);
    if (bs->sb == nullptr || bs->blobs == nullptr || bs->md_dev_channel == nullptr ||
        !md_cache_new(bs)) {
        if (bs->md_dev_channel != nullptr) {
            dev->destroy_channel(dev, bs->md_dev_channel);
        }
        spdk_dma_free(bs->sb);
        md_cache_free(bs);
        delete bs->blobs;
        delete bs;
        return nullptr;
    }
    return bs;
}

// Frees the store's memory; the device is the caller's to release.
void store_free(spdk_blob_store *bs)
{
    // teardown_release has already destroyed this channel and nulled it; only a failed init or
    // load still has one here.
    if (bs->md_dev_channel != nullptr) {
        bs->dev->destroy_channel(bs->dev, bs->md_dev_channel);
    }
    spdk_dma_free(bs->sb);
    spdk_dma_free(bs->zero_buf);
    md_pages_spares_free(bs);
    md_cache_free(bs);
    delete bs->blobs;
    delete bs;
}

// The block size must be a power of two from 512 up to page_bytes. For 520, 520 & 519 leaves 512,
// so it is refused. The function pointers listed are the ones a device must provide.
bool device_usable(const spdk_bs_dev *dev)
{
    uint32_t bl = dev->blocklen;
    return bl >= 512 && bl <= page_bytes && (bl & (bl - 1)) == 0 && dev->read && dev->write &&
           dev->create_channel && dev->destroy_channel && dev->destroy;
}

// A failed init or load disposes of the device it was given.
void lifecycle_fail(spdk_bs_dev *dev, spdk_blob_store *bs, spdk_bs_op_with_handle_complete cb,
                    void *arg, int rc)
{
    // The store goes first because store_free still needs the device to destroy its channel.
    if (bs != nullptr) {
        store_free(bs);
    }
    dev->destroy(dev);
    cb(arg, nullptr, rc);
}

// Carried through the callback chain of an init or a load; lifecycle_finish frees it. buf has room
// for both super block copies.
struct lifecycle_ctx {
    spdk_blob_store *bs;
    spdk_bs_dev *dev;
    spdk_bs_opts opts;
    void *buf; // two pages
    spdk_bs_op_with_handle_complete cb;
    void *arg;
};

// Single exit of the init and load chains, whatever the result. The fields are copied out before
// the delete because both outcomes still need them.
void lifecycle_finish(lifecycle_ctx *ctx, int rc)
{
    spdk_dma_free(ctx->buf);
    auto cb = ctx->cb;
    void *arg = ctx->arg;
    spdk_blob_store *bs = ctx->bs;
    spdk_bs_dev *dev = ctx->dev;
    delete ctx;
    if (rc != 0) {
        lifecycle_fail(dev, bs, cb, arg, rc);
        return;
    }
    // Registered only once everything has succeeded, so lifecycle_fail never has an io_device to
    // unregister.
    io_device_register(bs);
    cb(arg, bs, 0);
}

// Mixes random bits with the tick counter and draws again on 0, so a store id is never 0.
uint64_t new_store_id()
{
    std::random_device rd;
    uint64_t id = 0;
    while (id == 0) {
        id = (static_cast<uint64_t>(rd()) << 32) ^ rd() ^ static_cast<uint64_t>(spdk_get_ticks());
    }
    return id;
}

void init_supers_flushed(void *arg, int rc)
{
    lifecycle_finish(static_cast<lifecycle_ctx *>(arg), rc);
}

// Init reports success only after the new super blocks have been flushed.
void init_supers_written(void *arg, int rc)
{
    auto *ctx = static_cast<lifecycle_ctx *>(arg);
    if (rc != 0) {
        lifecycle_finish(ctx, rc);
        return;
    }
    md_flush(ctx->bs, init_supers_flushed, ctx);
}

// Both copies describe the new store; copy 1 is the newer, so the next write goes to copy 0.
void init_write_supers(void *arg, int rc)
{
    auto *ctx = static_cast<lifecycle_ctx *>(arg);
    if (rc != 0) {
        lifecycle_finish(ctx, rc);
        return;
    }
    spdk_blob_store *bs = ctx->bs;
    auto *copies = static_cast<super_block *>(ctx->buf);
    // Copy 0 gets seq 1 and copy 1 gets seq 2. The block is sealed again for each copy because its
    // seq has changed, and bs->sb ends up equal to copy 1.
    for (int i = 0; i < 2; i++) {
        bs->sb->seq = static_cast<uint64_t>(i + 1);
        seal_super(bs->sb);
        std::memcpy(&copies[i], bs->sb, page_bytes);
    }
    bs->sb_copy = 1;
    md_write_pages(bs, ctx->buf, 0, 2, init_supers_written, ctx);
}

// A device that could not zero its data region leaves every cluster to be zeroed when a blob
// first gets it; one that could hands them out without a device call.
void init_data_zeroed(void *arg, int rc)
{
    auto *ctx = static_cast<lifecycle_ctx *>(arg);
    if (rc == 0) {
        ctx->bs->clusters_unzeroed.fill(false);
    }
    // The zeroing result is not passed on: a failure there costs zeroing later, not the init.
    init_write_supers(ctx, 0);
}

// Runs once the metadata region has been cleared; a failure there ends the init before any super
// block is written.
void init_zero_data(void *arg, int rc)
{
    auto *ctx = static_cast<lifecycle_ctx *>(arg);
    if (rc != 0) {
        lifecycle_finish(ctx, rc);
        return;
    }
    zero_data_region(ctx->bs, init_data_zeroed, ctx);
}

void init_clear_md(void *arg, int rc)
{
    auto *ctx = static_cast<lifecycle_ctx *>(arg);
    if (rc != 0) {
        lifecycle_finish(ctx, rc);
        return;
    }
    clear_md_region(ctx->bs, ctx->opts.clear_method, init_zero_data, ctx);
}

// The init chain runs from here: flush the erased super blocks, clear the metadata region, zero
// the data region, write both super blocks, flush again.
void init_erased(void *arg, int rc)
{
    auto *ctx = static_cast<lifecycle_ctx *>(arg);
    if (rc != 0) {
        lifecycle_finish(ctx, rc);
        return;
    }
    // The old super blocks are gone before anything of the new store is written, so a crash
    // during init leaves a device that holds no store rather than a mix of two.
    md_flush(ctx->bs, init_clear_md, ctx);
}

// Builds the super block in memory from the planned geometry; init_write_supers later adds seq and
// seals it. Needs bs->geo and bs->store_id to be set already.
void fill_new_super(spdk_blob_store *bs, const spdk_bs_opts *opts)
{
    super_block *sb = bs->sb;
    std::memset(sb, 0, page_bytes);
    std::memcpy(sb->magic, super_magic, sizeof(super_magic));
    sb->version = format_version;
    sb->store_id = bs->store_id;
    sb->page_bytes = page_bytes;
    sb->io_unit_bytes = bs->geo.io_unit_bytes;
    sb->cluster_bytes = bs->geo.cluster_bytes;
    sb->device_blocks = bs->dev->blockcnt;
    sb->mask_start_page = bs->geo.mask_start_page;
    sb->mask_pages = bs->geo.mask_pages;
    sb->md_start_page = bs->geo.md_start_page;
    sb->md_pages = bs->geo.md_pages;
    sb->data_start_cluster = bs->geo.data_start_cluster;
    sb->data_clusters = bs->geo.data_clusters;
    sb->mask_bytes = static_cast<uint32_t>(mask_bytes_for(bs->geo.data_clusters, bs->geo.md_pages));
    std::memcpy(sb->bstype, opts->bstype.bstype, sizeof(sb->bstype));
    std::memcpy(bs->bstype, opts->bstype.bstype, sizeof(bs->bstype));
    // Roots start with room for a few pairs, chain pages with a few pages.
    bs->root_limit = bs->geo.md_pages / 2 < 64 ? (bs->geo.md_pages / 2) & ~1ull : 64;
    // Half of what the roots leave, at most 16 pages, taken from the end of the region. With 50
    // pages and a root limit of 24 that is 13, so chain_floor is 37.
    uint64_t chain_room =
        (bs->geo.md_pages - bs->root_limit) / 2 < 16 ? (bs->geo.md_pages - bs->root_limit) / 2 : 16;
    bs->chain_floor = bs->geo.md_pages - chain_room;
    sb->root_limit = bs->root_limit;
    sb->chain_floor = bs->chain_floor;
    sb->md_seq_next = bs->md_seq_next;
    bs->sb_durable_root_limit = bs->root_limit;
    bs->sb_durable_chain_floor = bs->chain_floor;
    bs->sb_clean_on_disk = false; // a new store is recovered from its (empty) md region
}

// Accepts whole multiples of page_bytes, from one page up to and including 1 GiB.
int check_cluster_size(uint32_t cluster_sz)
{
    if (cluster_sz < page_bytes || cluster_sz % page_bytes != 0 || cluster_sz > (1u << 30)) {
        SPDK_ERRLOG("blobstore cluster size %u is not a multiple of %u up to 1 GiB\n", cluster_sz,
                    page_bytes);
        return -EINVAL;
    }
    return 0;
}

} // namespace

// Sizes the in-memory bitmaps from bs->geo, which must be set first. Root pairs take two pages
// each, hence md_pages / 2. Init and load both use it, and on failure both discard the whole
// store.
int tarn::blob::store_alloc_state(spdk_blob_store *bs)
{
    if (!bs->clusters_used.resize(bs->geo.data_clusters) ||
        !bs->clusters_unzeroed.resize(bs->geo.data_clusters) ||
        !bs->clusters_to_zero.resize(bs->geo.data_clusters) ||
        !bs->pairs_used.resize(bs->geo.md_pages / 2) || !bs->chains_used.resize(bs->geo.md_pages) ||
        !bs->pair_newest_slot.resize(bs->geo.md_pages / 2)) {
        return -ENOMEM;
    }
    // Assume every cluster holds old data until something shows otherwise; init_data_zeroed clears
    // the marks when the device zeroed the region.
    bs->clusters_unzeroed.fill(true);
    return 0;
}

// Checks the options, plans the layout and builds the store in memory, then starts the device
// writes. On any failure the device is destroyed and cb_fn gets a null store.
void spdk_bs_init(struct spdk_bs_dev *dev, struct spdk_bs_opts *o,
                  spdk_bs_op_with_handle_complete cb_fn, void *cb_arg)
{
    spdk_bs_opts opts;
    opts_from_user(o, &opts);
    if (spdk_get_thread() == nullptr || !device_usable(dev)) {
        SPDK_ERRLOG(
            "blobstore init needs an SPDK thread and a device with 512..4096 byte blocks\n");
        lifecycle_fail(dev, nullptr, cb_fn, cb_arg, -EINVAL);
        return;
    }
    int rc = check_cluster_size(opts.cluster_sz);
    geometry geo;
    // 0 leaves the number of metadata pages to plan_geometry.
    uint64_t md_pages = opts.num_md_pages == UINT32_MAX ? 0 : opts.num_md_pages;
    if (rc == 0) {
        rc = plan_geometry(dev->blockcnt * dev->blocklen, dev->blocklen, opts.cluster_sz, md_pages,
                           &geo);
        if (rc != 0) {
            SPDK_ERRLOG("device of %" PRIu64 " bytes cannot hold a blobstore with %u-byte "
                        "clusters\n",
                        dev->blockcnt * dev->blocklen, opts.cluster_sz);
        }
    }
    // Each step runs only if the one before it succeeded, so a null buf stands for any failure so
    // far. rc tells a bad size or geometry apart from a lack of memory.
    spdk_blob_store *bs = rc == 0 ? store_new(dev, &opts) : nullptr;
    auto *ctx = bs ? new (std::nothrow) lifecycle_ctx{} : nullptr;
    void *buf = ctx ? spdk_dma_zmalloc(2 * page_bytes, page_bytes, nullptr) : nullptr;
    if (buf == nullptr) {
        delete ctx;
        lifecycle_fail(dev, bs, cb_fn, cb_arg, rc != 0 ? rc : -ENOMEM);
        return;
    }
    bs->geo = geo;
    bs->store_id = new_store_id();
    if (store_alloc_state(bs) != 0) {
        spdk_dma_free(buf);
        delete ctx;
        lifecycle_fail(dev, bs, cb_fn, cb_arg, -ENOMEM);
        return;
    }
    fill_new_super(bs, &opts);
    *ctx = lifecycle_ctx{bs, dev, opts, buf, cb_fn, cb_arg};
    md_write_pages(bs, buf, 0, 2, init_erased, ctx); // buf is zeroed: erases both copies
}

namespace
{

// Last step of both load paths, masks_load and recover_store. The report is logged only on
// success.
void load_state_ready(void *arg, int rc)
{
    auto *ctx = static_cast<lifecycle_ctx *>(arg);
    if (rc == 0) {
        const load_report &r = ctx->bs->load;
        SPDK_NOTICELOG("blobstore loaded: %" PRIu64 " blobs loaded, %" PRIu64
                       " rolled back, %" PRIu64 " dropped\n",
                       r.loaded, r.rolled_back, r.dropped);
    }
    lifecycle_finish(ctx, rc);
}

// Picks one of the two super block copies, takes over its geometry and limits, then rebuilds the
// allocation state from the saved masks or by recovery.
void load_supers_read(void *arg, int rc)
{
    auto *ctx = static_cast<lifecycle_ctx *>(arg);
    spdk_blob_store *bs = ctx->bs;
    sb_choice choice;
    if (rc == 0) {
        rc = sb_choose(static_cast<super_block *>(ctx->buf), ctx->dev, &choice);
    }
    // choice is filled in only on success. After a failure the pointer is just a valid address
    // that is not read.
    const super_block *sb = static_cast<super_block *>(ctx->buf) + (rc == 0 ? choice.copy : 0);
    // The type is compared only if the caller's bstype starts with a nonzero byte; otherwise a
    // store of any type loads.
    if (rc == 0 && ctx->opts.bstype.bstype[0] != '\0' &&
        std::memcmp(ctx->opts.bstype.bstype, sb->bstype, sizeof(sb->bstype)) != 0) {
        SPDK_ERRLOG("blobstore type does not match\n");
        rc = -ENXIO;
    }
    if (rc != 0) {
        lifecycle_finish(ctx, rc);
        return;
    }
    // Everything needed is copied out of ctx->buf, which lifecycle_finish frees.
    std::memcpy(bs->sb, sb, page_bytes);
    bs->sb_copy = choice.copy;
    bs->store_id = sb->store_id;
    geometry_from_super(sb, &bs->geo);
    std::memcpy(bs->bstype, sb->bstype, sizeof(bs->bstype));
    bs->md_seq_next = sb->md_seq_next;
    bs->root_limit = bs->sb_durable_root_limit = sb->root_limit;
    bs->chain_floor = bs->sb_durable_chain_floor = sb->chain_floor;
    // The other copy may have been the newer one: its clean flag and limits are not known.
    bs->sb_clean_on_disk = !choice.fallback && (sb->flags & super_flag_clean) != 0;
    bs->sb_stale_copies = choice.fallback ? 2 : 0;
    if (store_alloc_state(bs) != 0) {
        lifecycle_finish(ctx, -ENOMEM);
        return;
    }
    // The saved masks count only if the chosen copy is marked clean and is not a fallback. In
    // every other case, or when force_recover is set, the state is rebuilt by recover_store.
    if (bs->sb_clean_on_disk && !ctx->opts.force_recover) {
        masks_load(bs, load_state_ready, ctx);
    } else {
        recover_store(bs, choice.fallback, load_state_ready, ctx);
    }
}

} // namespace

// Cluster size and metadata size come from the super block, not from the options. Of the options,
// load uses bstype, force_recover and max_channel_ops.
void spdk_bs_load(struct spdk_bs_dev *dev, struct spdk_bs_opts *o,
                  spdk_bs_op_with_handle_complete cb_fn, void *cb_arg)
{
    spdk_bs_opts opts;
    opts_from_user(o, &opts);
    if (spdk_get_thread() == nullptr || !device_usable(dev)) {
        SPDK_ERRLOG(
            "blobstore load needs an SPDK thread and a device with 512..4096 byte blocks\n");
        lifecycle_fail(dev, nullptr, cb_fn, cb_arg, -EINVAL);
        return;
    }
    // Too small to hold both super block copies, so the two-page read below would run past the end
    // of the device.
    if (dev->blockcnt * dev->blocklen < 2 * page_bytes) {
        lifecycle_fail(dev, nullptr, cb_fn, cb_arg, -EILSEQ);
        return;
    }
    spdk_blob_store *bs = store_new(dev, &opts);
    auto *ctx = bs ? new (std::nothrow) lifecycle_ctx{} : nullptr;
    void *buf = ctx ? spdk_dma_zmalloc(2 * page_bytes, page_bytes, nullptr) : nullptr;
    if (buf == nullptr) {
        delete ctx;
        lifecycle_fail(dev, bs, cb_fn, cb_arg, -ENOMEM);
        return;
    }
    *ctx = lifecycle_ctx{bs, dev, opts, buf, cb_fn, cb_arg};
    md_read_pages(bs, buf, 0, 2, load_supers_read, ctx);
}

namespace
{

// State of one unload or destroy. buf stays null for an unload; only destroy needs the two pages.
struct teardown_ctx {
    spdk_blob_store *bs;
    void *buf;
    spdk_bs_op_complete cb;
    void *arg;
};

// Called by SPDK with nothing but the io_device, so the context comes from bs->teardown.
// store_free runs before dev->destroy, and the callback last, when the store pointer is no longer
// valid.
void teardown_unregistered(void *io_device)
{
    // Every channel of the store has been freed; now the device and the memory go.
    auto *bs = static_cast<spdk_blob_store *>(io_device);
    auto *ctx = static_cast<teardown_ctx *>(bs->teardown);
    spdk_bs_dev *dev = bs->dev;
    auto cb = ctx->cb;
    void *arg = ctx->arg;
    spdk_dma_free(ctx->buf);
    delete ctx;
    store_free(bs);
    dev->destroy(dev);
    cb(arg, 0);
}

// Common end of unload and destroy. A nonzero rc drops only the context and reports the error; 0
// starts the release, which finishes in teardown_unregistered.
void teardown_release(teardown_ctx *ctx, int rc)
{
    spdk_blob_store *bs = ctx->bs;
    if (rc != 0) {
        // The store stays as it was, usable and loaded.
        auto cb = ctx->cb;
        void *arg = ctx->arg;
        spdk_dma_free(ctx->buf);
        delete ctx;
        cb(arg, rc);
        return;
    }
    bs->teardown = ctx;
    bs->dev->destroy_channel(bs->dev, bs->md_dev_channel);
    // Null tells store_free that the channel is already gone, so it is not destroyed twice.
    bs->md_dev_channel = nullptr;
    // Asynchronous: SPDK calls back only after the last channel of the store has been released.
    spdk_io_device_unregister(bs, teardown_unregistered);
}

// Takes the result of the last device step on both paths: the clean super block write of an
// unload, or the flush that follows the erase of a destroy.
void teardown_flushed(void *arg, int rc)
{
    teardown_release(static_cast<teardown_ctx *>(arg), rc);
}

// The erase must be flushed before the store is released, or a destroyed store could still be
// found after a power loss.
void teardown_written(void *arg, int rc)
{
    auto *ctx = static_cast<teardown_ctx *>(arg);
    if (rc != 0) {
        teardown_release(ctx, rc);
        return;
    }
    md_flush(ctx->bs, teardown_flushed, ctx);
}

// If the masks could not be saved, no clean super block is written, so a later load is not pointed
// at incomplete masks.
void unload_masks_saved(void *arg, int rc)
{
    auto *ctx = static_cast<teardown_ctx *>(arg);
    if (rc != 0) {
        teardown_release(ctx, rc);
        return;
    }
    // masks_save has flushed the masks: the clean super block may now point at them.
    sb_write(ctx->bs, true, teardown_flushed, ctx);
}

// Refuses while a blob is open or a metadata operation is running, since both still use the store.
// When it returns null, cb has already been called and the caller must just return.
teardown_ctx *teardown_start(spdk_blob_store *bs, spdk_bs_op_complete cb, void *arg)
{
    if (!bs->blobs->empty() || bs->md_ops_in_flight != 0) {
        SPDK_ERRLOG("blobstore still has open blobs or metadata operations under way\n");
        cb(arg, -EBUSY);
        return nullptr;
    }
    auto *ctx = new (std::nothrow) teardown_ctx{bs, nullptr, cb, arg};
    if (ctx == nullptr) {
        cb(arg, -ENOMEM);
    }
    return ctx;
}

} // namespace

// Saves the masks, then writes a super block marked clean so that the next load can take them
// instead of recovering. The store pointer is invalid once cb_fn reports 0.
void spdk_bs_unload(struct spdk_blob_store *bs, spdk_bs_op_complete cb_fn, void *cb_arg)
{
    TARN_BS_MD_THREAD_OR(bs, cb_fn(cb_arg, -EINVAL); return );
    teardown_ctx *ctx = teardown_start(bs, cb_fn, cb_arg);
    if (ctx == nullptr) {
        return;
    }
    if (bs->sb_clean_on_disk) {
        teardown_release(ctx, 0); // nothing changed since a clean load
        return;
    }
    masks_save(bs, unload_masks_saved, ctx);
}

// Zeroes both super block copies and flushes, then releases the store like an unload. The metadata
// and data regions are not wiped here.
void spdk_bs_destroy(struct spdk_blob_store *bs, spdk_bs_op_complete cb_fn, void *cb_arg)
{
    TARN_BS_MD_THREAD_OR(bs, cb_fn(cb_arg, -EINVAL); return );
    teardown_ctx *ctx = teardown_start(bs, cb_fn, cb_arg);
    if (ctx == nullptr) {
        return;
    }
    // Zeroed memory is what does the erasing: it is written over pages 0 and 1.
    ctx->buf = spdk_dma_zmalloc(2 * page_bytes, page_bytes, nullptr);
    if (ctx->buf == nullptr) {
        teardown_release(ctx, -ENOMEM);
        return;
    }
    md_write_pages(bs, ctx->buf, 0, 2, teardown_written, ctx); // both super copies erased
}

uint64_t spdk_bs_get_cluster_size(struct spdk_blob_store *bs)
{
    return bs->geo.cluster_bytes;
}

// The same constant for every store, so the argument is not used.
uint64_t spdk_bs_get_page_size(struct spdk_blob_store *)
{
    return page_bytes;
}

uint64_t spdk_bs_get_io_unit_size(struct spdk_blob_store *bs)
{
    return bs->geo.io_unit_bytes;
}

// clusters_used has one bit for each data cluster, so its size is the total: with 100 data
// clusters and 30 bits set, the result is 70.
uint64_t spdk_bs_free_cluster_count(struct spdk_blob_store *bs)
{
    return bs->clusters_used.size() - bs->clusters_used.count_set();
}

uint64_t spdk_bs_total_data_cluster_count(struct spdk_blob_store *bs)
{
    return bs->geo.data_clusters;
}
