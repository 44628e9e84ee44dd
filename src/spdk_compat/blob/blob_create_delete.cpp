// Creating a blob (claim a pair and clusters, zero the clusters, write its first version) and
// deleting one (a tombstone in its pair, then the release of everything it held).
#include <cstring>
#include <new>

#include "store_internal.h"

using namespace tarn::blob;

// opts_size is the size of the struct as the caller knows it. Only that many bytes are cleared,
// and a field is set only when it lies wholly inside them, so a shorter struct is not written past
// its end.
void spdk_blob_opts_init(struct spdk_blob_opts *opts, size_t opts_size)
{
    if (opts == nullptr) {
        return;
    }
    std::memset(opts, 0, opts_size);
    if (opts_size >= offsetof(spdk_blob_opts, clear_method) + sizeof(opts->clear_method)) {
        opts->clear_method = BLOB_CLEAR_WITH_DEFAULT;
    }
    if (opts_size >= offsetof(spdk_blob_opts, opts_size) + sizeof(opts->opts_size)) {
        opts->opts_size = opts_size;
    }
}

namespace
{

// Carries one create from spdk_bs_create_blob_ext to create_finish. blob stays null until
// create_prepare succeeds; slot is the half of the pair being written, 0 or 1.
struct create_ctx {
    spdk_blob_store *bs;
    spdk_blob *blob; // not registered: nobody knows its id until the create completes
    md_image img;
    int slot;
    spdk_blob_op_with_id_complete cb;
    void *arg;
};

// The common end of a create, good or bad. It frees the memory that ctx still holds but gives back
// no pair or clusters, so a step that fails before the metadata write must release those first. bs
// is taken from ctx because blob is null when create_prepare failed.
void create_finish(create_ctx *ctx, spdk_blob_id id, int rc)
{
    auto cb = ctx->cb;
    void *arg = ctx->arg;
    ctx->bs->md_ops_in_flight--;
    md_image_free(ctx->bs, &ctx->img);
    if (ctx->blob != nullptr) {
        blob_free(ctx->blob);
    }
    delete ctx;
    cb(arg, rc == 0 ? id : SPDK_BLOBID_INVALID, rc);
}

void create_written(void *arg, int rc)
{
    auto *ctx = static_cast<create_ctx *>(arg);
    spdk_blob *blob = ctx->blob;
    spdk_blob_store *bs = blob->bs;
    if (rc != 0) {
        // The root may have reached the device: its pair and clusters stay allocated until
        // the next load decides.
        SPDK_ERRLOG("create of blob 0x%" PRIx64 " failed writing metadata: %d\n", blob->id, rc);
        create_finish(ctx, 0, rc);
        return;
    }
    if (ctx->slot) {
        bs->pair_newest_slot.set(blob->pair);
    } else {
        bs->pair_newest_slot.clear(blob->pair);
    }
    // What was just written is what an open would read back.
    md_cache_put(bs, blob->id,
                 md_cached{blob->map.load(std::memory_order_relaxed), blob->thin,
                           ctx->img.chain_md_pages, ctx->img.chain_count});
    // The cache entry now holds the map and the chain page list. Both pointers are cleared so that
    // create_finish does not free them along with the blob and the image.
    blob->map.store(nullptr, std::memory_order_relaxed);
    ctx->img.chain_md_pages = nullptr;
    create_finish(ctx, blob->id, 0);
}

void create_write(create_ctx *ctx)
{
    spdk_blob *blob = ctx->blob;
    spdk_blob_store *bs = blob->bs;
    int rc = md_image_build(blob, bs->md_seq_next, &ctx->img);
    if (rc != 0) {
        cluster_map *map = blob->map.load(std::memory_order_relaxed);
        free_clusters(bs, map->entries, map->num_clusters);
        free_pair(bs, blob->pair);
        create_finish(ctx, 0, rc);
        return;
    }
    bs->md_seq_next++;
    // Pair p covers pages 2p and 2p + 1, and the write goes to the one not marked newest, so the
    // newest stays intact if the write is cut short. For pair 5 with slot 1 newest, slot becomes 0
    // and the page is 10.
    ctx->slot = bs->pair_newest_slot.test(blob->pair) ? 0 : 1;
    md_write_version(bs, &ctx->img, 2 * blob->pair + static_cast<uint64_t>(ctx->slot),
                     create_written, ctx);
}

void create_zeroed(void *arg, int rc)
{
    auto *ctx = static_cast<create_ctx *>(arg);
    if (rc != 0) {
        spdk_blob_store *bs = ctx->blob->bs;
        cluster_map *map = ctx->blob->map.load(std::memory_order_relaxed);
        // The clusters may be partly zeroed. free_clusters leaves their clusters_unzeroed bits
        // set, so alloc_clusters takes them only when no cluster known to be zero is left, and
        // then marks them in clusters_to_zero.
        free_clusters(bs, map->entries, map->num_clusters);
        free_pair(bs, ctx->blob->pair);
        create_finish(ctx, 0, rc);
        return;
    }
    create_write(ctx);
}

// Claims a pair, the blob and, unless it is thin, its clusters, in memory only. A failing step
// gives back what the earlier ones took and leaves ctx->blob null, so create_finish does not free
// the blob a second time.
int create_prepare(spdk_blob_store *bs, uint64_t num_clusters, bool thin, create_ctx *ctx)
{
    uint64_t pair = 0;
    int rc = alloc_pair(bs, &pair);
    if (rc != 0) {
        return rc;
    }
    auto *blob = new (std::nothrow) spdk_blob{};
    cluster_map *map = cluster_map_new(num_clusters);
    if (blob == nullptr || map == nullptr) {
        delete blob;
        cluster_map_free(map);
        free_pair(bs, pair);
        return -ENOMEM;
    }
    blob->bs = bs;
    blob->pair = pair;
    blob->id = blob_id_of_pair(2 * pair);
    blob->thin = thin;
    blob->map.store(map, std::memory_order_relaxed);
    blob->num_clusters.store(num_clusters, std::memory_order_relaxed);
    if (thin) {
        for (uint64_t i = 0; i < num_clusters; i++) {
            map->entries[i] = unallocated_cluster;
        }
    } else if ((rc = alloc_clusters(bs, num_clusters, map->entries)) != 0) {
        // alloc_clusters compares the count with what is free before it takes any, so after an
        // error there are no clusters to give back.
        blob_free(blob);
        free_pair(bs, pair);
        return rc;
    }
    ctx->blob = blob;
    return 0;
}

} // namespace

void spdk_bs_create_blob_ext(struct spdk_blob_store *bs, const struct spdk_blob_opts *opts,
                             spdk_blob_op_with_id_complete cb_fn, void *cb_arg)
{
    TARN_BS_MD_THREAD_OR(bs, cb_fn(cb_arg, SPDK_BLOBID_INVALID, -EINVAL); return );
    spdk_blob_opts defaults;
    if (opts == nullptr) {
        spdk_blob_opts_init(&defaults, sizeof(defaults));
        opts = &defaults;
    }
    auto *ctx = new (std::nothrow) create_ctx{};
    if (ctx == nullptr) {
        cb_fn(cb_arg, SPDK_BLOBID_INVALID, -ENOMEM);
        return;
    }
    ctx->bs = bs;
    ctx->cb = cb_fn;
    ctx->arg = cb_arg;
    // Counted before create_prepare, because create_finish counts down after its failure too.
    bs->md_ops_in_flight++;
    int rc = create_prepare(bs, opts->num_clusters, opts->thin_provision, ctx);
    if (rc != 0) {
        create_finish(ctx, 0, rc);
        return;
    }
    cluster_map *map = ctx->blob->map.load(std::memory_order_relaxed);
    if (ctx->blob->thin || map->num_clusters == 0) {
        create_write(ctx);
        return;
    }
    // Clusters may hold bytes of a blob deleted earlier, or of an earlier store.
    zero_new_clusters(bs, map->entries, map->num_clusters, create_zeroed, ctx);
}

namespace
{

struct delete_ctx {
    spdk_blob *placeholder; // registered in state deleting: opens and deletes get -EBUSY
    md_read_result md;
    md_image img;
    int slot;
    spdk_blob_op_complete cb;
    void *arg;
};

// Releases no pair, clusters or chain pages: after a failed metadata write they stay allocated.
// The callback comes last, when the placeholder has left the registry, so a delete retried from
// inside it does not get -EBUSY because of this one.
void delete_finish(delete_ctx *ctx, int rc)
{
    spdk_blob_store *bs = ctx->placeholder->bs;
    bs->md_ops_in_flight--;
    blob_registry_remove(bs, ctx->placeholder);
    blob_free(ctx->placeholder);
    md_read_result_free(&ctx->md);
    md_image_free(bs, &ctx->img);
    auto cb = ctx->cb;
    void *arg = ctx->arg;
    delete ctx;
    cb(arg, rc);
}

// The delete reports 0 whatever rc says, since the tombstone is already written; rc only decides
// whether the clusters go back as known zero. The pair keeps its newest slot mark, so the next
// create in it writes the other slot and not over the tombstone.
void delete_zeroed(void *arg, int rc)
{
    auto *ctx = static_cast<delete_ctx *>(arg);
    spdk_blob_store *bs = ctx->placeholder->bs;
    if (rc == 0) {
        free_zeroed_clusters(bs, ctx->md.map->entries, ctx->md.map->num_clusters);
    } else {
        free_clusters(bs, ctx->md.map->entries, ctx->md.map->num_clusters); // zeroed when reused
    }
    free_chain_pages(bs, ctx->md.chain, ctx->md.chain_count);
    free_pair(bs, ctx->placeholder->pair);
    delete_finish(ctx, 0);
}

void delete_written(void *arg, int rc)
{
    auto *ctx = static_cast<delete_ctx *>(arg);
    spdk_blob *p = ctx->placeholder;
    spdk_blob_store *bs = p->bs;
    if (rc != 0) {
        SPDK_ERRLOG("delete of blob 0x%" PRIx64 " failed writing metadata: %d\n", p->id, rc);
        delete_finish(ctx, rc);
        return;
    }
    // The tombstone is durable: nothing of the blob can come back. Its clusters are zeroed
    // before they are free, so the next owner gets them without a device call of its own.
    if (ctx->slot) {
        bs->pair_newest_slot.set(p->pair);
    } else {
        bs->pair_newest_slot.clear(p->pair);
    }
    zero_clusters(bs, ctx->md.map->entries, ctx->md.map->num_clusters, delete_zeroed, ctx);
}

// Runs after the read, or directly from spdk_bs_delete_blob on a cache hit. Nothing has been
// written up to this point, so an error here leaves the blob on the device as it was.
void delete_md_read(void *arg, int rc)
{
    auto *ctx = static_cast<delete_ctx *>(arg);
    spdk_blob_store *bs = ctx->placeholder->bs;
    if (rc == 0) {
        rc = md_image_tombstone(bs, ctx->placeholder->id, bs->md_seq_next, &ctx->img);
    }
    if (rc != 0) {
        delete_finish(ctx, rc);
        return;
    }
    bs->md_seq_next++;
    // With slot 0 newest in pair 3, the tombstone goes to slot 1, page 7, and the blob's last
    // version stays whole while it is written.
    ctx->slot = ctx->md.newest_slot ^ 1;
    md_write_version(bs, &ctx->img, 2 * ctx->placeholder->pair + static_cast<uint64_t>(ctx->slot),
                     delete_written, ctx);
}

} // namespace

void spdk_bs_delete_blob(struct spdk_blob_store *bs, spdk_blob_id blobid,
                         spdk_blob_op_complete cb_fn, void *cb_arg)
{
    TARN_BS_MD_THREAD_OR(bs, cb_fn(cb_arg, -EINVAL); return );
    uint64_t pair = 0;
    // The order matters: blob_id_valid fills in pair, and bit_array checks no range, so the bit
    // may be tested only for a valid id.
    if (!blob_id_valid(bs, blobid, &pair) || !bs->pairs_used.test(pair)) {
        cb_fn(cb_arg, -ENOENT);
        return;
    }
    if (blob_registry_find(bs, blobid) != nullptr) {
        cb_fn(cb_arg, -EBUSY);
        return;
    }
    auto *ctx = new (std::nothrow) delete_ctx{};
    auto *p = new (std::nothrow) spdk_blob{};
    if (ctx == nullptr || p == nullptr) {
        delete ctx;
        delete p;
        cb_fn(cb_arg, -ENOMEM);
        return;
    }
    p->bs = bs;
    p->id = blobid;
    p->pair = pair;
    p->st = spdk_blob::state::deleting;
    if (blob_registry_add(bs, p) != 0) {
        delete ctx;
        delete p;
        cb_fn(cb_arg, -ENOMEM);
        return;
    }
    bs->md_ops_in_flight++;
    ctx->placeholder = p;
    ctx->cb = cb_fn;
    ctx->arg = cb_arg;
    if (md_cache_take(bs, blobid, &ctx->md)) {
        delete_md_read(ctx, 0); // what it holds is known: nothing to read
        return;
    }
    md_read_blob(bs, blobid, &ctx->md, delete_md_read, ctx);
}
