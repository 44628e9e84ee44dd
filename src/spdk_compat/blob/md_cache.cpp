// Metadata of closed blobs kept in memory: the newest durable version of a blob that this store
// created or closed, so that opening or deleting it again reads nothing back from the device.
// An entry is taken out while its blob is open or being deleted, and put back by the last close;
// a load starts with none. Bounded: past the limits an arbitrary entry goes, and its blob's
// next open reads the device.
#include <new>

#include "store_internal.h"

namespace tarn::blob
{

namespace
{

constexpr size_t cache_max_entries = 8192;
constexpr uint64_t cache_max_clusters = 1ull << 22; // 16 MiB of cluster maps

void entry_free(md_cached &e)
{
    cluster_map_free(e.map);
    std::free(e.chain);
    e = md_cached{};
}

} // namespace

bool md_cache_new(spdk_blob_store *bs)
{
    bs->md_cache = new (std::nothrow) std::unordered_map<spdk_blob_id, md_cached>();
    return bs->md_cache != nullptr;
}

void md_cache_free(spdk_blob_store *bs)
{
    if (bs->md_cache == nullptr) {
        return;
    }
    for (auto &it : *bs->md_cache) {
        entry_free(it.second);
    }
    delete bs->md_cache;
    bs->md_cache = nullptr;
    bs->md_cache_clusters = 0;
}

void md_cache_put(spdk_blob_store *bs, spdk_blob_id id, md_cached entry)
{
    const uint64_t clusters = entry.map != nullptr ? entry.map->num_clusters : UINT64_MAX;
    if (clusters > cache_max_clusters) {
        entry_free(entry);
        return;
    }
    while (!bs->md_cache->empty() && (bs->md_cache->size() >= cache_max_entries ||
                                      bs->md_cache_clusters + clusters > cache_max_clusters)) {
        auto victim = bs->md_cache->begin();
        bs->md_cache_clusters -= victim->second.map->num_clusters;
        entry_free(victim->second);
        bs->md_cache->erase(victim);
    }
    try {
        auto [it, added] = bs->md_cache->emplace(id, entry);
        if (!added) { // cannot happen: an entry is out while its blob is open
            entry_free(entry);
            return;
        }
    } catch (...) {
        entry_free(entry);
        return;
    }
    bs->md_cache_clusters += clusters;
}

bool md_cache_take(spdk_blob_store *bs, spdk_blob_id id, md_read_result *out)
{
    auto it = bs->md_cache->find(id);
    if (it == bs->md_cache->end()) {
        return false;
    }
    md_cached e = it->second;
    bs->md_cache->erase(it);
    bs->md_cache_clusters -= e.map->num_clusters;
    uint64_t pair = 0;
    (void)blob_id_valid(bs, id, &pair); // the id was valid when it was put
    *out = md_read_result{};
    out->map = e.map;
    out->thin = e.thin;
    out->chain = e.chain;
    out->chain_count = e.chain_count;
    out->newest_slot = bs->pair_newest_slot.test(pair) ? 1 : 0;
    return true;
}

} // namespace tarn::blob
