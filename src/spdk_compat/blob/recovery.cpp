// Recovery of a store that was not unloaded cleanly: the allocation state is rebuilt from the
// metadata. Only the used ends of the md region are read (roots below root_limit, chain pages
// from chain_floor up), several large reads at a time, so the time grows with the number of
// blobs the store has held, not with the size of the device. When the limits are not trusted
// (the newer super block copy is unreadable) the whole region is read and every page counts by
// its kind. Damage is reported blob by blob; none is guessed at.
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
    int slot;
    int damaged_slot;      // the other slot's page is damaged: this version may be the older
    uint16_t damaged_kind; // what that page claims to be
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
    uint64_t next_page;   // next md page to read; jumps from root_end to chain_start
    bool whole;           // the whole region is read; the limits come from what it holds
    uint64_t root_end;    // pairs are read below this md page
    uint64_t chain_start; // chain pages are read from this md page up
    int reads_pending;
    bool starting; // the first reads are being issued
    int rc;
    uint64_t max_seq;
    uint64_t own_pages;     // intact pages of this store seen
    uint64_t foreign_pages; // sealed pages of another store seen
    uint64_t root_top;      // md page after the highest pair holding a root or tombstone
    uint64_t chain_bottom;  // lowest md page holding a chain page
    root_info *roots;
    uint64_t root_count, root_cap;
    chain_info *chains; // by md page - chain_start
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

void note_seq(scan_ctx *s, uint64_t seq)
{
    if (seq > s->max_seq) {
        s->max_seq = seq;
    }
}

// A pair with no intact version: the slot the next version goes to is the damaged one.
void drop_unreadable_pair(scan_ctx *s, uint64_t pair, const pair_pick &pick)
{
    spdk_blob_id id = blob_id_of_pair(2 * pair);
    if (pick.damaged_kind == md_kind_tombstone) {
        SPDK_ERRLOG("blob 0x%" PRIx64 ": its tombstone (slot %d) is unreadable and no other "
                    "version is intact; nothing is loaded for it\n",
                    id, pick.damaged_slot);
    } else {
        SPDK_ERRLOG("blob 0x%" PRIx64 ": no intact metadata (slot %d is unreadable); the blob "
                    "is dropped\n",
                    id, pick.damaged_slot);
    }
    s->bs->load.dropped++;
    if (pick.damaged_slot == 0) {
        s->bs->pair_newest_slot.set(pair);
    }
}

// The newest root or tombstone of a pair decides it; older versions are history.
int scan_pair(scan_ctx *s, uint64_t pair, const uint8_t *pages)
{
    spdk_blob_store *bs = s->bs;
    spdk_blob_id id = blob_id_of_pair(2 * pair);
    pair_pick pick = md_pair_pick(pages, bs->store_id, id);
    if (pick.damaged_kind == md_kind_chain) {
        pick.damaged_slot = -1; // a torn chain page of a whole-region scan, not a version
    }
    s->own_pages += pick.intact_pages;
    s->foreign_pages += pick.foreign_pages;
    note_seq(s, pick.max_seq);
    if (pick.slot < 0) {
        if (pick.damaged_slot >= 0) {
            drop_unreadable_pair(s, pair, pick);
        }
        return 0;
    }
    if (pick.slot) {
        bs->pair_newest_slot.set(pair);
    }
    if (2 * pair + 2 > s->root_top) {
        s->root_top = 2 * pair + 2;
    }
    auto *root = reinterpret_cast<const md_root_page *>(pages + pick.slot * page_bytes);
    if (root->header.kind != md_kind_root) {
        return 0;
    }
    if (md_parse_root(bs, root, id) != 0) {
        SPDK_ERRLOG("blob 0x%" PRIx64 " has a damaged root page; it is dropped\n", id);
        bs->load.dropped++;
        return 0;
    }
    if (!grow(&s->roots, &s->root_cap, s->root_count + 1)) {
        return -ENOMEM;
    }
    root_info &r = s->roots[s->root_count++];
    r = root_info{pair,
                  pick.slot,
                  pick.damaged_slot,
                  pick.damaged_kind,
                  root->header.seq,
                  root->num_clusters,
                  (root->flags & root_flag_thin) != 0,
                  root->root_extents,
                  root->chain_pages,
                  root->first_chain,
                  0};
    return keep_extents(s, root->extents, root->root_extents, &r.extent_at) ? 0 : -ENOMEM;
}

// counted: the page was counted as a pair slot already (a scan of the whole region).
int scan_chain(scan_ctx *s, uint64_t md_page, const uint8_t *page, bool counted)
{
    auto *c = reinterpret_cast<const md_chain_page *>(page);
    uint16_t kind = 0;
    md_page_state state = md_page_classify(c, s->bs->store_id, &kind);
    if (!counted) {
        s->own_pages += state == md_page_state::intact ? 1 : 0;
        s->foreign_pages += state == md_page_state::foreign ? 1 : 0;
    }
    if (state != md_page_state::intact) {
        return 0;
    }
    note_seq(s, c->header.seq);
    if (kind != md_kind_chain || c->extent_count == 0 || c->extent_count > chain_extents_per_page) {
        return 0;
    }
    if (md_page < s->chain_bottom) {
        s->chain_bottom = md_page;
    }
    chain_info &ci = s->chains[md_page - s->chain_start];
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
        bool in_pairs = page < s->root_end;
        if (in_pairs && page % 2 == 0) {
            rc = scan_pair(s, page / 2, p);
        }
        if (rc == 0 && page >= s->chain_start) {
            rc = scan_chain(s, page, p, in_pairs);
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
    if (s->next_page == s->root_end && s->root_end < s->chain_start) {
        s->next_page = s->chain_start;
    }
    if (s->next_page >= bs->geo.md_pages) {
        return;
    }
    uint64_t end = s->next_page < s->root_end ? s->root_end : bs->geo.md_pages;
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

// The chain of a root as the scan found it: every page reached with the root's id, seq and the
// expected position. Sums the extent counts, so a size is checked before a map is sized by it.
int check_chain(const scan_ctx *s, const root_info &r, uint64_t *clusters_out)
{
    const spdk_blob_store *bs = s->bs;
    spdk_blob_id id = blob_id_of_pair(2 * r.pair);
    uint64_t clusters = 0;
    const md_extent *e = s->extents + r.extent_at;
    for (uint32_t i = 0; i < r.root_extents; i++) {
        clusters += e[i].count;
    }
    uint32_t page = r.first_chain;
    for (uint32_t pos = 1; pos <= r.chain_pages; pos++) {
        const chain_info *ci = page >= s->chain_start && page < bs->geo.md_pages
                                   ? &s->chains[page - s->chain_start]
                                   : nullptr;
        if (ci == nullptr || !ci->valid || ci->owner != id || ci->seq != r.seq ||
            ci->position != pos) {
            return -EILSEQ;
        }
        e = s->extents + ci->extent_at;
        for (uint32_t i = 0; i < ci->extent_count; i++) {
            clusters += e[i].count;
        }
        page = ci->next;
    }
    *clusters_out = clusters;
    return clusters == r.num_clusters ? 0 : -EILSEQ;
}

// Checks one root's chain and extents; claims its pages and clusters. -EILSEQ: its metadata is
// damaged; -EEXIST: a cluster is claimed already by a blob adopted before.
int adopt_root(scan_ctx *s, const root_info &r)
{
    spdk_blob_store *bs = s->bs;
    uint64_t clusters = 0;
    int rc = check_chain(s, r, &clusters);
    if (rc != 0) {
        return rc;
    }
    cluster_map *map = cluster_map_new(r.num_clusters);
    if (map == nullptr) {
        return -ENOMEM;
    }
    uint64_t filled = 0;
    rc = md_extents_to_map(bs, s->extents + r.extent_at, r.root_extents, r.thin, map, &filled);
    uint32_t page = r.first_chain;
    for (uint32_t pos = 1; rc == 0 && pos <= r.chain_pages; pos++) {
        const chain_info &ci = s->chains[page - s->chain_start];
        rc =
            md_extents_to_map(bs, s->extents + ci.extent_at, ci.extent_count, r.thin, map, &filled);
        page = ci.next;
    }
    for (uint64_t i = 0; rc == 0 && i < r.num_clusters; i++) {
        if (map->entries[i] != unallocated_cluster && bs->clusters_used.test(map->entries[i])) {
            SPDK_ERRLOG("blob 0x%" PRIx64 ": cluster %u is claimed by another blob too\n",
                        blob_id_of_pair(2 * r.pair), map->entries[i]);
            rc = -EEXIST;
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
            page = s->chains[page - s->chain_start].next;
        }
    }
    cluster_map_free(map);
    return rc;
}

bool rolled_back(const root_info &r)
{
    return r.damaged_slot >= 0;
}

void report_rolled_back(const root_info &r)
{
    spdk_blob_id id = blob_id_of_pair(2 * r.pair);
    if (r.damaged_kind == md_kind_tombstone) {
        SPDK_WARNLOG("blob 0x%" PRIx64 ": slot %d holds an unreadable tombstone; the version in "
                     "slot %d is used (%" PRIu64 " clusters), so a deleted blob may be back: "
                     "delete it again if so\n",
                     id, r.damaged_slot, r.slot, r.num_clusters);
    } else {
        SPDK_WARNLOG("blob 0x%" PRIx64 ": slot %d of its metadata is unreadable; the version in "
                     "slot %d is used (%" PRIu64 " clusters)\n",
                     id, r.damaged_slot, r.slot, r.num_clusters);
    }
}

// Blobs whose newest version is certain go first; a version used because the other slot is
// unreadable may be one whose clusters were released since, so it yields to them.
int adopt_all(scan_ctx *s)
{
    load_report &rep = s->bs->load;
    for (bool second : {false, true}) {
        for (uint64_t i = 0; i < s->root_count; i++) {
            const root_info &r = s->roots[i];
            if (rolled_back(r) != second) {
                continue;
            }
            spdk_blob_id id = blob_id_of_pair(2 * r.pair);
            int rc = adopt_root(s, r);
            if (rc == 0) {
                rep.loaded++;
                if (second) {
                    rep.rolled_back++;
                    report_rolled_back(r);
                }
            } else if (rc == -EILSEQ) {
                SPDK_ERRLOG("blob 0x%" PRIx64 " has damaged metadata; it is dropped\n", id);
                rep.dropped++;
            } else if (rc == -EEXIST && second) {
                SPDK_ERRLOG("blob 0x%" PRIx64 ": slot %d is unreadable and the version in slot %d "
                            "claims clusters another blob holds; the blob is dropped\n",
                            id, r.damaged_slot, r.slot);
                rep.dropped++;
            } else {
                if (rc == -EEXIST) {
                    SPDK_ERRLOG("blobstore metadata damaged: two blobs claim one "
                                "cluster; " TARN_BS_FRESH_START_HINT "\n");
                    rc = -EIO;
                }
                return rc;
            }
        }
    }
    return 0;
}

// After a scan of the whole region the limits come from what it found.
int settle_limits(scan_ctx *s)
{
    spdk_blob_store *bs = s->bs;
    if (s->root_top > bs->root_limit) {
        bs->root_limit = s->root_top;
    }
    if (s->chain_bottom < bs->chain_floor) {
        bs->chain_floor = s->chain_bottom;
    }
    if (bs->root_limit > bs->chain_floor) {
        SPDK_ERRLOG("blobstore metadata damaged: roots reach md page %" PRIu64
                    " but chain pages start at %" PRIu64 "; " TARN_BS_FRESH_START_HINT "\n",
                    bs->root_limit, bs->chain_floor);
        return -EUCLEAN;
    }
    SPDK_WARNLOG("blobstore recovered from the whole metadata region: roots below md page "
                 "%" PRIu64 ", chain pages from %" PRIu64 "\n",
                 bs->root_limit, bs->chain_floor);
    return 0;
}

void scan_rebuild(scan_ctx *s)
{
    spdk_blob_store *bs = s->bs;
    int rc = s->rc;
    if (rc == 0 && s->own_pages == 0 && bs->sb->md_seq_next > 1) {
        // Versions were numbered, yet not one page of the store remains: not an empty store.
        SPDK_ERRLOG("blobstore metadata region holds no page of this store (%" PRIu64
                    " pages of another store) although its super block records metadata "
                    "writes; the region is zeroed or overwritten; " TARN_BS_FRESH_START_HINT "\n",
                    s->foreign_pages);
        rc = -EUCLEAN;
    }
    if (rc == 0) {
        rc = adopt_all(s);
    }
    if (rc == 0 && s->whole) {
        rc = settle_limits(s);
    }
    if (rc == 0 && s->max_seq + 1 > bs->md_seq_next) {
        bs->md_seq_next = s->max_seq + 1;
    }
    if (rc == 0 && s->own_pages > 0 && bs->md_seq_next > bs->sb->md_seq_next &&
        bs->sb_stale_copies == 0) {
        // The first change records that this store has written metadata, so a later load
        // can tell a zeroed region from a store that never held a blob.
        bs->sb_stale_copies = 1;
    }
    scan_finish(s, rc);
}

} // namespace

void recover_store(spdk_blob_store *bs, bool whole_region, io_done cb, void *arg)
{
    auto *s = new (std::nothrow) scan_ctx{};
    if (s == nullptr) {
        cb(arg, -ENOMEM);
        return;
    }
    s->bs = bs;
    s->cb = cb;
    s->arg = arg;
    s->whole = whole_region;
    s->root_end = whole_region ? bs->geo.md_pages : bs->root_limit;
    s->chain_start = whole_region ? 0 : bs->chain_floor;
    s->chain_bottom = bs->geo.md_pages;
    bs->load = load_report{};
    s->chains = static_cast<chain_info *>(
        std::calloc(bs->geo.md_pages - s->chain_start + 1, sizeof(chain_info)));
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
