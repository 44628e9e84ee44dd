// Recovery of a store that was not unloaded cleanly: the allocation state is rebuilt from the
// metadata. Only the used ends of the md region are read (roots below root_limit, chain pages
// from chain_floor up), several large reads at a time, so the time grows with the number of
// blobs the store has held, not with the size of the device.
#include <cstring>
#include <new>

#include "spdk/env.h"
#include "store_internal.h"

namespace tarn::blob
{

namespace
{

constexpr uint64_t chunk_pages = 256; // 1 MiB per read
constexpr int reads_in_flight = 4;

struct root_info {
    uint64_t pair;
    uint64_t seq;
    uint64_t num_clusters;
    bool thin;
    uint32_t root_extents;
    uint32_t chain_pages;
    uint32_t first_chain;
    uint64_t extent_at; // index into the scan's extent array
};

struct chain_info {
    bool valid;
    uint32_t position;
    uint32_t next;
    uint32_t extent_count;
    uint64_t owner;
    uint64_t seq;
    uint64_t extent_at;
};

struct scan_ctx {
    spdk_blob_store *bs;
    uint8_t *bufs[reads_in_flight];
    uint64_t buf_first_page[reads_in_flight];
    uint64_t buf_pages[reads_in_flight];
    uint64_t next_page; // next md page to read; jumps from root_limit to chain_floor
    int reads_pending;
    bool starting; // the first reads are being issued
    int rc;
    uint64_t max_seq;
    root_info *roots;
    uint64_t root_count, root_cap;
    chain_info *chains; // by md page - chain_floor
    md_extent *extents;
    uint64_t extent_count, extent_cap;
    io_done cb;
    void *arg;
};

template <typename T>
bool grow(T **array, uint64_t *cap, uint64_t need)
{
    if (need <= *cap) {
        return true;
    }
    uint64_t n = *cap ? *cap * 2 : 1024;
    while (n < need) {
        n *= 2;
    }
    auto *p = static_cast<T *>(std::realloc(*array, n * sizeof(T)));
    if (p == nullptr) {
        return false;
    }
    *array = p;
    *cap = n;
    return true;
}

bool keep_extents(scan_ctx *s, const md_extent *e, uint32_t n, uint64_t *at)
{
    *at = s->extent_count;
    if (n == 0) {
        return true;
    }
    if (!grow(&s->extents, &s->extent_cap, s->extent_count + n)) {
        return false;
    }
    std::memcpy(s->extents + s->extent_count, e, n * sizeof(md_extent));
    *at = s->extent_count;
    s->extent_count += n;
    return true;
}

// The newest root or tombstone of a pair decides it; older versions are history.
int scan_pair(scan_ctx *s, uint64_t pair, const uint8_t *pages)
{
    spdk_blob_store *bs = s->bs;
    spdk_blob_id id = blob_id_of_pair(2 * pair);
    int best = -1;
    uint64_t best_seq = 0;
    for (int slot = 0; slot < 2; slot++) {
        auto *h = reinterpret_cast<const md_page_header *>(pages + slot * page_bytes);
        uint16_t kind = md_page_check(h, bs->store_id);
        if (kind == 0) {
            continue;
        }
        if (h->seq > s->max_seq) {
            s->max_seq = h->seq;
        }
        if ((kind == md_kind_root || kind == md_kind_tombstone) && h->blob_id == id &&
            (best < 0 || h->seq > best_seq)) {
            best = slot;
            best_seq = h->seq;
        }
    }
    if (best < 0) {
        return 0;
    }
    if (best) {
        bs->pair_newest_slot.set(pair);
    }
    auto *root = reinterpret_cast<const md_root_page *>(pages + best * page_bytes);
    if (root->header.kind != md_kind_root) {
        return 0;
    }
    if (md_parse_root(bs, root, id) != 0) {
        SPDK_ERRLOG("blob 0x%" PRIx64 " has a damaged root page; it is dropped\n", id);
        return 0;
    }
    if (!grow(&s->roots, &s->root_cap, s->root_count + 1)) {
        return -ENOMEM;
    }
    root_info &r = s->roots[s->root_count++];
    r = root_info{pair,
                  root->header.seq,
                  root->num_clusters,
                  (root->flags & root_flag_thin) != 0,
                  root->root_extents,
                  root->chain_pages,
                  root->first_chain,
                  0};
    return keep_extents(s, root->extents, root->root_extents, &r.extent_at) ? 0 : -ENOMEM;
}

int scan_chain(scan_ctx *s, uint64_t md_page, const uint8_t *page)
{
    auto *c = reinterpret_cast<const md_chain_page *>(page);
    uint16_t kind = md_page_check(c, s->bs->store_id);
    if (kind == 0) {
        return 0;
    }
    if (c->header.seq > s->max_seq) {
        s->max_seq = c->header.seq;
    }
    if (kind != md_kind_chain || c->extent_count == 0 || c->extent_count > chain_extents_per_page) {
        return 0;
    }
    chain_info &ci = s->chains[md_page - s->bs->chain_floor];
    ci = chain_info{true, c->position, c->next, c->extent_count, c->header.blob_id, c->header.seq,
                    0};
    return keep_extents(s, c->extents, c->extent_count, &ci.extent_at) ? 0 : -ENOMEM;
}

int scan_chunk(scan_ctx *s, int b)
{
    uint64_t first = s->buf_first_page[b];
    for (uint64_t i = 0; i < s->buf_pages[b]; i++) {
        uint64_t page = first + i;
        const uint8_t *p = s->bufs[b] + i * page_bytes;
        int rc = 0;
        if (page < s->bs->root_limit) {
            if (page % 2 == 0) {
                rc = scan_pair(s, page / 2, p);
            }
        } else {
            rc = scan_chain(s, page, p);
        }
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

void scan_issue(scan_ctx *s, int b);
void scan_rebuild(scan_ctx *s);

void scan_read_b(scan_ctx *s, int b, int rc)
{
    s->reads_pending--;
    if (rc == 0 && s->rc == 0) {
        rc = scan_chunk(s, b);
    }
    if (rc != 0 && s->rc == 0) {
        s->rc = rc;
    }
    if (s->rc == 0) {
        scan_issue(s, b);
    }
    if (s->reads_pending == 0 && !s->starting) {
        scan_rebuild(s);
    }
}

template <int B>
void scan_read_n(void *arg, int rc)
{
    scan_read_b(static_cast<scan_ctx *>(arg), B, rc);
}

constexpr io_done read_done[reads_in_flight] = {scan_read_n<0>, scan_read_n<1>, scan_read_n<2>,
                                                scan_read_n<3>};

void scan_issue(scan_ctx *s, int b)
{
    spdk_blob_store *bs = s->bs;
    if (s->next_page == bs->root_limit && bs->root_limit < bs->chain_floor) {
        s->next_page = bs->chain_floor;
    }
    if (s->next_page >= bs->geo.md_pages) {
        return;
    }
    uint64_t end = s->next_page < bs->root_limit ? bs->root_limit : bs->geo.md_pages;
    uint64_t n = end - s->next_page < chunk_pages ? end - s->next_page : chunk_pages;
    s->buf_first_page[b] = s->next_page;
    s->buf_pages[b] = n;
    s->next_page += n;
    s->reads_pending++;
    md_read_pages(bs, s->bufs[b], md_device_page(bs, s->buf_first_page[b]), n, read_done[b], s);
}

void scan_finish(scan_ctx *s, int rc)
{
    io_done cb = s->cb;
    void *arg = s->arg;
    for (auto *b : s->bufs) {
        spdk_dma_free(b);
    }
    std::free(s->roots);
    std::free(s->chains);
    std::free(s->extents);
    delete s;
    cb(arg, rc);
}

// Checks one root's chain and extents; claims its pages and clusters. -EILSEQ drops the blob
// (its metadata is damaged); -EIO means two blobs claim the same space.
int adopt_root(scan_ctx *s, const root_info &r)
{
    spdk_blob_store *bs = s->bs;
    spdk_blob_id id = blob_id_of_pair(2 * r.pair);
    cluster_map *map = cluster_map_new(r.num_clusters);
    if (map == nullptr) {
        return -ENOMEM;
    }
    uint64_t filled = 0;
    int rc = md_extents_to_map(bs, s->extents + r.extent_at, r.root_extents, r.thin, map, &filled);
    uint32_t page = r.first_chain;
    for (uint32_t pos = 1; rc == 0 && pos <= r.chain_pages; pos++) {
        const chain_info *ci = page >= bs->chain_floor && page < bs->geo.md_pages
                                   ? &s->chains[page - bs->chain_floor]
                                   : nullptr;
        if (ci == nullptr || !ci->valid || ci->owner != id || ci->seq != r.seq ||
            ci->position != pos) {
            rc = -EILSEQ;
            break;
        }
        rc = md_extents_to_map(bs, s->extents + ci->extent_at, ci->extent_count, r.thin, map,
                               &filled);
        page = ci->next;
    }
    if (rc == 0 && filled != r.num_clusters) {
        rc = -EILSEQ;
    }
    for (uint64_t i = 0; rc == 0 && i < r.num_clusters; i++) {
        if (map->entries[i] != unallocated_cluster && bs->clusters_used.test(map->entries[i])) {
            SPDK_ERRLOG("blobstore metadata damaged: cluster %u claimed twice\n", map->entries[i]);
            rc = -EIO;
        }
    }
    if (rc == 0) {
        for (uint64_t i = 0; i < r.num_clusters; i++) {
            if (map->entries[i] != unallocated_cluster) {
                bs->clusters_used.set(map->entries[i]);
            }
        }
        bs->pairs_used.set(r.pair);
        page = r.first_chain;
        for (uint32_t pos = 1; pos <= r.chain_pages; pos++) {
            bs->chains_used.set(chain_slot_of_page(bs, page));
            page = s->chains[page - bs->chain_floor].next;
        }
    }
    cluster_map_free(map);
    return rc;
}

void scan_rebuild(scan_ctx *s)
{
    spdk_blob_store *bs = s->bs;
    int rc = s->rc;
    for (uint64_t i = 0; rc == 0 && i < s->root_count; i++) {
        rc = adopt_root(s, s->roots[i]);
        if (rc == -EILSEQ) {
            SPDK_ERRLOG("blob 0x%" PRIx64 " has damaged metadata; it is dropped\n",
                        blob_id_of_pair(2 * s->roots[i].pair));
            rc = 0;
        }
    }
    if (rc == 0 && s->max_seq + 1 > bs->md_seq_next) {
        bs->md_seq_next = s->max_seq + 1;
    }
    scan_finish(s, rc);
}

} // namespace

void recover_store(spdk_blob_store *bs, io_done cb, void *arg)
{
    auto *s = new (std::nothrow) scan_ctx{};
    if (s == nullptr) {
        cb(arg, -ENOMEM);
        return;
    }
    s->bs = bs;
    s->cb = cb;
    s->arg = arg;
    s->chains = static_cast<chain_info *>(
        std::calloc(bs->geo.md_pages - bs->chain_floor + 1, sizeof(chain_info)));
    bool ok = s->chains != nullptr;
    for (auto &b : s->bufs) {
        b = static_cast<uint8_t *>(spdk_dma_malloc(chunk_pages * page_bytes, page_bytes, nullptr));
        ok = ok && b != nullptr;
    }
    if (!ok) {
        scan_finish(s, -ENOMEM);
        return;
    }
    s->starting = true;
    for (int b = 0; b < reads_in_flight && s->rc == 0; b++) {
        scan_issue(s, b);
    }
    s->starting = false;
    if (s->reads_pending == 0) {
        scan_rebuild(s);
    }
}

} // namespace tarn::blob
