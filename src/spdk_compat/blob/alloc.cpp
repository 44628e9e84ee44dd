// Allocation of data clusters, root pairs and chain pages (md thread). Roots take pairs from the
// low end of the md region and chain pages come from its high end, so a page never serves both
// roles and a dirty load scans only the two used ends, not the whole region.
#include "store_internal.h"

namespace tarn::blob
{

namespace
{

// Grows a region limit by at least what is needed, ahead by a quarter of its use but never by
// more than half of the gap left between the two regions.
uint64_t grown_by(uint64_t used, uint64_t need, uint64_t gap)
{
    uint64_t ahead = used / 4 < 64 ? 64 : used / 4;
    if (ahead > gap / 2) {
        ahead = gap / 2;
    }
    return need > ahead ? need : ahead;
}

} // namespace

int alloc_pair(spdk_blob_store *bs, uint64_t *pair_out)
{
    uint64_t pair = bs->pairs_used.find_first_clear();
    uint64_t end_page = 2 * pair + 2;
    if (pair >= bs->pairs_used.size() || end_page > bs->chain_floor) {
        return -ENOMEM;
    }
    if (end_page > bs->root_limit) {
        uint64_t grow =
            grown_by(bs->root_limit, end_page - bs->root_limit, bs->chain_floor - bs->root_limit);
        bs->root_limit = (bs->root_limit + grow + 1) & ~1ull;
        if (bs->root_limit > bs->chain_floor) {
            bs->root_limit = bs->chain_floor & ~1ull;
        }
    }
    bs->pairs_used.set(pair);
    *pair_out = pair;
    return 0;
}

void free_pair(spdk_blob_store *bs, uint64_t pair)
{
    bs->pairs_used.clear(pair);
}

uint64_t chain_slot_of_page(const spdk_blob_store *bs, uint32_t md_page)
{
    return bs->geo.md_pages - 1 - md_page;
}

int alloc_chain_pages(spdk_blob_store *bs, uint32_t count, uint32_t *md_pages_out)
{
    for (uint32_t i = 0; i < count; i++) {
        uint64_t slot = bs->chains_used.find_first_clear();
        uint64_t page = bs->geo.md_pages - 1 - slot;
        if (slot >= bs->chains_used.size() || page < bs->root_limit) {
            free_chain_pages(bs, md_pages_out, i);
            return -ENOMEM;
        }
        if (page < bs->chain_floor) {
            uint64_t used = bs->geo.md_pages - bs->chain_floor;
            uint64_t grow =
                grown_by(used, bs->chain_floor - page, bs->chain_floor - bs->root_limit);
            bs->chain_floor = bs->chain_floor - grow;
        }
        bs->chains_used.set(slot);
        md_pages_out[i] = static_cast<uint32_t>(page);
    }
    return 0;
}

void free_chain_pages(spdk_blob_store *bs, const uint32_t *md_pages, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        bs->chains_used.clear(chain_slot_of_page(bs, md_pages[i]));
    }
}

int alloc_clusters(spdk_blob_store *bs, uint64_t count, uint32_t *out)
{
    uint64_t total = bs->clusters_used.size();
    if (count > total - bs->clusters_used.count_set()) {
        return -ENOSPC;
    }
    for (uint64_t i = 0; i < count; i++) {
        uint64_t c = bs->clusters_unzeroed.find_first_clear();
        if (c >= total) {
            c = bs->clusters_used.find_first_clear();
            bs->clusters_to_zero.set(c);
        }
        bs->clusters_used.set(c);
        bs->clusters_unzeroed.set(c);
        out[i] = static_cast<uint32_t>(c);
    }
    return 0;
}

void free_clusters(spdk_blob_store *bs, const uint32_t *clusters, uint64_t count)
{
    for (uint64_t i = 0; i < count; i++) {
        if (clusters[i] != unallocated_cluster) {
            bs->clusters_used.clear(clusters[i]);
            bs->clusters_to_zero.clear(clusters[i]);
        }
    }
}

void free_zeroed_clusters(spdk_blob_store *bs, const uint32_t *clusters, uint64_t count)
{
    free_clusters(bs, clusters, count);
    for (uint64_t i = 0; i < count; i++) {
        if (clusters[i] != unallocated_cluster) {
            bs->clusters_unzeroed.clear(clusters[i]);
        }
    }
}

} // namespace tarn::blob
