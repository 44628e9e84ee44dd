// Conversion between a blob's cluster map and its metadata pages: a root page with the first
// extents and a chain of pages with the rest, all stamped with one sequence number.
#include <cstring>
#include <new>

#include "spdk/env.h"
#include "store_internal.h"

namespace tarn::blob
{

// The entries come back uninitialised, so the caller has to fill each one before reading it. The
// bound of 2^40 keeps the byte size, four per entry, far from overflow.
cluster_map *cluster_map_new(uint64_t num_clusters)
{
    if (num_clusters >= (1ull << 40)) {
        return nullptr;
    }
    auto *map = new (std::nothrow) cluster_map{};
    if (map == nullptr) {
        return nullptr;
    }
    map->num_clusters = num_clusters;
    // An empty map still gets one entry, because malloc(0) may return null and that would read as
    // out of memory.
    map->entries = static_cast<uint32_t *>(std::malloc((num_clusters ? num_clusters : 1) * 4));
    if (map->entries == nullptr) {
        delete map;
        return nullptr;
    }
    return map;
}

void cluster_map_free(cluster_map *map)
{
    if (map != nullptr) {
        std::free(map->entries);
        delete map;
    }
}

// The acquire load pairs with the release store in cluster_map_set: a thread that sees a new
// cluster number also sees what was written before it was set. The index is not checked here.
uint32_t cluster_map_get(const cluster_map *map, uint64_t i)
{
    return std::atomic_ref<uint32_t>(map->entries[i]).load(std::memory_order_acquire);
}

void cluster_map_set(cluster_map *map, uint64_t i, uint32_t data_cluster)
{
    std::atomic_ref<uint32_t>(map->entries[i]).store(data_cluster, std::memory_order_release);
}

namespace
{

// Calls fn(extent) for each run of the map in order; returns the number of runs.
template <typename Fn>
uint64_t for_each_extent(const cluster_map *map, Fn fn)
{
    uint64_t runs = 0;
    uint64_t i = 0;
    while (i < map->num_clusters) {
        uint32_t start = map->entries[i];
        uint64_t n = 1;
        // An extent's count has 32 bits, so a longer run is split into several extents.
        while (i + n < map->num_clusters && n < UINT32_MAX) {
            uint32_t e = map->entries[i + n];
            // A hole repeats the same marker while data must rise by one: entries 7, 8, 9, hole,
            // hole, 4 give runs of 3, 2 and 1.
            bool continues =
                start == unallocated_cluster ? e == unallocated_cluster : e == start + n;
            if (!continues) {
                break;
            }
            n++;
        }
        fn(md_extent{start, static_cast<uint32_t>(n)});
        runs++;
        i += n;
    }
    return runs;
}

void fill_header(md_page_header *h, md_kind kind, uint64_t store_id, uint64_t seq, spdk_blob_id id)
{
    h->magic = md_page_magic;
    h->kind = kind;
    h->version = format_version;
    h->store_id = store_id;
    h->seq = seq;
    h->blob_id = id;
}

} // namespace

// Walks the map twice, first to count extents and size the buffer, then to place them. The map
// must not change in between, or the second pass would no longer fit the pages counted by the
// first.
int md_image_build(spdk_blob *blob, uint64_t seq, md_image *img)
{
    spdk_blob_store *bs = blob->bs;
    const cluster_map *map = blob->map.load(std::memory_order_relaxed);
    uint64_t total = for_each_extent(map, [](md_extent) {});
    if (total >= UINT32_MAX) {
        return -E2BIG;
    }
    uint64_t in_root = total < root_extents_per_page ? total : root_extents_per_page;
    // Rounds up. If a root held 10 extents and a chain page 20, 35 extents would leave 25 for the
    // chain: (25 + 19) / 20 = 2 pages.
    uint64_t chains = (total - in_root + chain_extents_per_page - 1) / chain_extents_per_page;
    *img = md_image{};
    img->pages = md_pages_alloc(bs, chains + 1);
    if (img->pages == nullptr) {
        return -ENOMEM;
    }
    // Set before the failure paths below, since md_image_free passes it on and md_pages_free picks
    // the way to release the buffer by it.
    img->page_count = static_cast<uint32_t>(chains + 1);
    if (chains > 0) {
        img->chain_md_pages = static_cast<uint32_t *>(std::malloc(chains * 4));
        if (img->chain_md_pages == nullptr) {
            md_image_free(bs, img);
            return -ENOMEM;
        }
    }
    int rc = alloc_chain_pages(bs, static_cast<uint32_t>(chains), img->chain_md_pages);
    if (rc != 0) {
        md_image_free(bs, img);
        return rc;
    }
    img->chain_count = static_cast<uint32_t>(chains);

    auto *pages = static_cast<uint8_t *>(img->pages);
    // The root sits behind the chain pages, where write_root looks for it.
    auto *root = reinterpret_cast<md_root_page *>(pages + chains * page_bytes);
    fill_header(&root->header, md_kind_root, bs->store_id, seq, blob->id);
    root->num_clusters = map->num_clusters;
    root->flags = blob->thin ? root_flag_thin : 0;
    root->total_extents = static_cast<uint32_t>(total);
    root->root_extents = static_cast<uint32_t>(in_root);
    root->chain_pages = static_cast<uint32_t>(chains);
    root->first_chain = chains ? img->chain_md_pages[0] : no_page;

    uint64_t k = 0;
    for_each_extent(map, [&](md_extent e) {
        if (k < in_root) {
            root->extents[k] = e;
        } else {
            // With the same 10 and 20, extent 29 goes to chain page 0 and extent 30 opens page 1.
            uint64_t c = (k - in_root) / chain_extents_per_page;
            auto *chain = reinterpret_cast<md_chain_page *>(pages + c * page_bytes);
            // Counting up from zero works because md_pages_alloc hands out zeroed pages, reused
            // ones included.
            chain->extents[chain->extent_count++] = e;
        }
        k++;
    });
    for (uint64_t c = 0; c < chains; c++) {
        auto *chain = reinterpret_cast<md_chain_page *>(pages + c * page_bytes);
        fill_header(&chain->header, md_kind_chain, bs->store_id, seq, blob->id);
        // Positions start at 1, as check_chain expects when it follows the links from the root.
        chain->position = static_cast<uint32_t>(c + 1);
        chain->next = c + 1 < chains ? img->chain_md_pages[c + 1] : no_page;
        seal_md_page(chain);
    }
    seal_md_page(root);
    return 0;
}

// A tombstone has no chain, so its image is one root page and md_write_version goes straight to
// the root write. When it is a pair's newest version, scan_pair stops at its kind and loads no
// blob.
int md_image_tombstone(spdk_blob_store *bs, spdk_blob_id id, uint64_t seq, md_image *img)
{
    *img = md_image{};
    img->pages = md_pages_alloc(bs, 1);
    if (img->pages == nullptr) {
        return -ENOMEM;
    }
    img->page_count = 1;
    auto *root = static_cast<md_root_page *>(img->pages);
    fill_header(&root->header, md_kind_tombstone, bs->store_id, seq, id);
    root->first_chain = no_page;
    seal_md_page(root);
    return 0;
}

// Releases memory only; the chain pages reserved in the store stay reserved. sync_written takes
// chain_md_pages out first to keep the list. Works on a half-built image, and the reset makes a
// second call harmless.
void md_image_free(spdk_blob_store *bs, md_image *img)
{
    if (img->pages != nullptr) {
        md_pages_free(bs, img->pages, img->page_count);
    }
    std::free(img->chain_md_pages);
    *img = md_image{};
}

int md_parse_root(const spdk_blob_store *bs, const md_root_page *root, spdk_blob_id id)
{
    if (root->header.kind != md_kind_root || root->header.blob_id != id) {
        return -EILSEQ;
    }
    uint64_t total = root->total_extents;
    // Repeats the split of md_image_build, so the stored counts must agree with it. This also
    // keeps root_extents within what a page can hold.
    uint64_t in_root = total < root_extents_per_page ? total : root_extents_per_page;
    uint64_t chains = (total - in_root + chain_extents_per_page - 1) / chain_extents_per_page;
    if (root->root_extents != in_root || root->chain_pages != chains ||
        root->num_clusters >= (1ull << 40) || (root->flags & ~root_flag_thin) != 0) {
        return -EILSEQ;
    }
    if (chains == 0 ? root->first_chain != no_page : root->first_chain >= bs->geo.md_pages) {
        return -EILSEQ;
    }
    // Sizes are checked against the store before a map is sized from them: a thick blob holds
    // distinct clusters of the store, and no blob is longer than its extents can cover.
    bool thin = (root->flags & root_flag_thin) != 0;
    // Each extent covers at least one cluster and at most UINT32_MAX, which bounds the size from
    // both sides; zero extents allow only zero clusters. The product fits in 64 bits because total
    // came from a 32-bit field.
    if ((!thin && root->num_clusters > bs->geo.data_clusters) || total > root->num_clusters ||
        root->num_clusters > total * UINT32_MAX) {
        return -EILSEQ;
    }
    return 0;
}

// The matching seq ties the page to one version of the root, so a page left from an older version
// is refused. Raising position by one per page also stops a chain that loops back.
int md_parse_chain(const spdk_blob_store *bs, const md_chain_page *chain, spdk_blob_id id,
                   uint64_t seq, uint32_t position)
{
    if (chain->header.kind != md_kind_chain || chain->header.blob_id != id ||
        chain->header.seq != seq || chain->position != position || chain->extent_count == 0 ||
        chain->extent_count > chain_extents_per_page) {
        return -EILSEQ;
    }
    if (chain->next != no_page && chain->next >= bs->geo.md_pages) {
        return -EILSEQ;
    }
    return 0;
}

// Appends at *filled and advances it, so the root's extents and then each chain page's go through
// successive calls on one map. Success does not mean the map is full.
int md_extents_to_map(const spdk_blob_store *bs, const md_extent *extents, uint32_t count,
                      bool thin, cluster_map *map, uint64_t *filled)
{
    for (uint32_t i = 0; i < count; i++) {
        const md_extent &e = extents[i];
        // Compared by subtraction so that no sum can overflow: with 98 of 100 entries filled, a
        // count of 2 passes and 3 fails.
        if (e.count == 0 || e.count > map->num_clusters - *filled) {
            return -EILSEQ;
        }
        if (e.start == unallocated_cluster && !thin) {
            return -EILSEQ;
        }
        // The start is checked first, which keeps the subtraction after it from wrapping below
        // zero.
        if (e.start != unallocated_cluster &&
            (e.start >= bs->geo.data_clusters || e.count > bs->geo.data_clusters - e.start)) {
            return -EILSEQ;
        }
        for (uint32_t k = 0; k < e.count; k++) {
            map->entries[*filled + k] =
                e.start == unallocated_cluster ? unallocated_cluster : e.start + k;
        }
        *filled += e.count;
    }
    return 0;
}

} // namespace tarn::blob
