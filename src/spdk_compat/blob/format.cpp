// Checksums, sealing and checking of on-disk pages, and the placement of a store's regions.
#include "format.h"

#include <cerrno>
#include <cstring>

#include <isa-l/crc.h>

namespace tarn::blob
{

// Computes page checksums, judges pages read from a device and lays out a store's regions, working
// on buffers the caller passes and doing no I/O. Sealing stores a checksum over a page whose
// checksum field is zero, and checking repeats that on a copy. md_pair_pick relies on
// md_page_classify for each slot's verdict. plan_geometry places masks, metadata and data in that
// order, and super_geometry_valid retests the same relations on a stored super block, so the
// layout rules in both must change together.
uint32_t crc32c(const void *buf, size_t len)
{
    // ISA-L's crc32_iscsi neither inverts its seed nor its result; CRC32C proper does both.
    auto *bytes = static_cast<unsigned char *>(const_cast<void *>(buf));
    uint32_t crc = 0xffffffffu;
    while (len > 0) {
        // crc32_iscsi takes an int length, so larger buffers go through in pieces of at most 1
        // GiB, with the running crc carried from one to the next.
        int chunk = len > (1u << 30) ? (1 << 30) : static_cast<int>(len);
        crc = crc32_iscsi(bytes, chunk, crc);
        bytes += chunk;
        len -= static_cast<size_t>(chunk);
    }
    return crc ^ 0xffffffffu;
}

namespace
{

// Works on a stack copy so the caller's page stays untouched; a full page_bytes must be readable.
uint32_t page_crc_with_field_zero(const void *page, size_t crc_offset)
{
    unsigned char copy[page_bytes];
    std::memcpy(copy, page, page_bytes);
    std::memset(copy + crc_offset, 0, sizeof(uint32_t));
    return crc32c(copy, page_bytes);
}

uint64_t div_ceil(uint64_t a, uint64_t b)
{
    return (a + b - 1) / b;
}

} // namespace

// Every other field must be final before this runs, since a later change makes the stored checksum
// stale.
void seal_super(super_block *sb)
{
    sb->crc32c = 0;
    sb->crc32c = crc32c(sb, page_bytes);
}

void seal_md_page(void *page)
{
    auto *h = static_cast<md_page_header *>(page);
    h->crc32c = 0;
    h->crc32c = crc32c(page, page_bytes);
}

bool super_block_intact(const super_block *sb)
{
    if (std::memcmp(sb->magic, super_magic, sizeof(super_magic)) != 0) {
        return false;
    }
    return sb->crc32c == page_crc_with_field_zero(sb, offsetof(super_block, crc32c));
}

md_page_state md_page_classify(const void *page, uint64_t store_id, uint16_t *kind_out)
{
    auto *h = static_cast<const md_page_header *>(page);
    if (h->magic != md_page_magic) {
        return md_page_state::blank;
    }
    bool sealed = h->crc32c == page_crc_with_field_zero(page, offsetof(md_page_header, crc32c));
    // Another store's id counts as foreign only if the checksum holds; otherwise the id itself
    // proves nothing and the page is treated as blank.
    if (h->store_id != store_id) {
        return sealed ? md_page_state::foreign : md_page_state::blank;
    }
    bool known_kind =
        h->kind == md_kind_root || h->kind == md_kind_chain || h->kind == md_kind_tombstone;
    if (!sealed || h->version != format_version || !known_kind) {
        return md_page_state::damaged;
    }
    *kind_out = h->kind;
    return md_page_state::intact;
}

// Kinds start at 1, so 0 can stand for every state other than intact.
uint16_t md_page_check(const void *page, uint64_t store_id)
{
    uint16_t kind = 0;
    return md_page_classify(page, store_id, &kind) == md_page_state::intact ? kind : 0;
}

pair_pick md_pair_pick(const void *pair_pages, uint64_t store_id, uint64_t blob_id)
{
    pair_pick pick;
    uint64_t best_seq = 0;
    for (int slot = 0; slot < 2; slot++) {
        auto *h = reinterpret_cast<const md_page_header *>(
            static_cast<const uint8_t *>(pair_pages) + slot * page_bytes);
        uint16_t kind = 0;
        md_page_state state = md_page_classify(h, store_id, &kind);
        if (state == md_page_state::damaged) {
            pick.damaged_slot = slot;
            pick.damaged_kind = h->kind;
        }
        pick.foreign_pages += state == md_page_state::foreign ? 1 : 0;
        if (state != md_page_state::intact) {
            continue;
        }
        pick.intact_pages++;
        // Counts intact pages of any kind or blob, so max_seq can exceed the seq of the picked
        // slot.
        if (h->seq > pick.max_seq) {
            pick.max_seq = h->seq;
        }
        // The slot test admits a first candidate even with seq 0; on equal seqs slot 0 stays. A
        // root with seq 7 in slot 0 and a tombstone with seq 9 in slot 1 give slot 1.
        if ((kind == md_kind_root || kind == md_kind_tombstone) && h->blob_id == blob_id &&
            (pick.slot < 0 || h->seq > best_seq)) {
            pick.slot = slot;
            best_seq = h->seq;
        }
    }
    return pick;
}

// Each bitmap is rounded up to whole 64-bit words on its own, matching layout_of in masks.cpp. For
// 100 clusters and 216 md pages: 16 + 32 + 16 = 64 bytes.
uint64_t mask_bytes_for(uint64_t data_clusters, uint64_t md_pages)
{
    return div_ceil(data_clusters, 64) * 8 + div_ceil(md_pages, 64) * 8 +
           div_ceil(md_pages / 2, 64) * 8;
}

namespace
{

// Places masks, md pages and data for a given md page count; data_clusters is what remains.
bool place(uint64_t device_clusters, uint32_t cluster_bytes, uint64_t md_pages,
           uint64_t cluster_bits, geometry *g)
{
    g->mask_start_page = super_copies;
    g->mask_pages = div_ceil(mask_bytes_for(cluster_bits, md_pages), page_bytes);
    g->md_start_page = g->mask_start_page + g->mask_pages;
    g->md_pages = md_pages;
    uint64_t md_end_bytes = (g->md_start_page + md_pages) * page_bytes;
    // Data starts on a cluster boundary. With 1 MiB clusters, one mask page and 64 md pages,
    // metadata ends at page 67, so data starts at cluster 1.
    g->data_start_cluster = div_ceil(md_end_bytes, cluster_bytes);
    if (g->data_start_cluster >= device_clusters) {
        return false;
    }
    g->data_clusters = device_clusters - g->data_start_cluster;
    return true;
}

// Two pages per blob (its pair) and room for chain pages of fragmented blobs.
uint64_t default_md_pages(uint64_t data_clusters)
{
    uint64_t pages = 2 * data_clusters + data_clusters / 128 + 16;
    // Rounds up to even so that no pair is cut: 128 clusters give 273, hence 274.
    return (pages + 1) & ~1ull;
}

} // namespace

int plan_geometry(uint64_t device_bytes, uint32_t io_unit_bytes, uint32_t cluster_bytes,
                  uint64_t md_pages, geometry *out)
{
    geometry g;
    g.io_unit_bytes = io_unit_bytes;
    g.cluster_bytes = cluster_bytes;
    uint64_t device_clusters = device_bytes / cluster_bytes;
    if (md_pages != 0) {
        md_pages = (md_pages + 1) & ~1ull;
        // The data cluster count is not known yet, so the masks are sized for the whole device, an
        // upper bound.
        if (!place(device_clusters, cluster_bytes, md_pages, device_clusters, &g)) {
            return -ENOSPC;
        }
    } else {
        // The largest cluster count whose default md region still leaves that many clusters.
        uint64_t lo = 0, hi = device_clusters;
        while (lo < hi) {
            // Rounding up makes lo = mid always advance; rounding down would loop forever once hi
            // is lo + 1. On 100 clusters of 1 MiB, 99 fits but 100 leaves only 99, so the search
            // ends at 99.
            uint64_t mid = lo + (hi - lo + 1) / 2;
            geometry t = g;
            if (place(device_clusters, cluster_bytes, default_md_pages(mid), mid, &t) &&
                t.data_clusters >= mid) {
                lo = mid;
            } else {
                hi = mid - 1;
            }
        }
        if (lo == 0 || !place(device_clusters, cluster_bytes, default_md_pages(lo), lo, &g)) {
            return -ENOSPC;
        }
        g.data_clusters = lo; // masks were sized for lo clusters
    }
    // The 32-bit all-ones values mean "hole" and "none", so counts stay below them.
    if (g.data_clusters >= unallocated_cluster || g.md_pages >= no_page) {
        return -E2BIG;
    }
    *out = g;
    return 0;
}

bool super_geometry_valid(const super_block *sb)
{
    if (sb->page_bytes != page_bytes || sb->cluster_bytes < page_bytes ||
        sb->cluster_bytes % page_bytes != 0) {
        return false;
    }
    // x & (x - 1) is zero only for powers of two: 1536 & 1535 leaves 1024 and is refused.
    if (sb->io_unit_bytes < 512 || sb->io_unit_bytes > page_bytes ||
        (sb->io_unit_bytes & (sb->io_unit_bytes - 1)) != 0) {
        return false;
    }
    if (sb->md_pages < 2 || sb->md_pages % 2 != 0 || sb->md_pages >= no_page ||
        sb->data_clusters == 0 || sb->data_clusters >= unallocated_cluster) {
        return false;
    }
    if (sb->mask_start_page != super_copies ||
        sb->md_start_page != sb->mask_start_page + sb->mask_pages ||
        sb->mask_bytes != mask_bytes_for(sb->data_clusters, sb->md_pages) ||
        sb->mask_bytes > sb->mask_pages * page_bytes) {
        return false;
    }
    uint64_t md_end_bytes = (sb->md_start_page + sb->md_pages) * page_bytes;
    if (sb->data_start_cluster * sb->cluster_bytes < md_end_bytes) {
        return false;
    }
    // Root and chain areas may touch but not overlap, and an even root_limit keeps pairs whole.
    return sb->root_limit <= sb->chain_floor && sb->chain_floor <= sb->md_pages &&
           sb->root_limit % 2 == 0;
}

void geometry_from_super(const super_block *sb, geometry *out)
{
    out->io_unit_bytes = sb->io_unit_bytes;
    out->cluster_bytes = sb->cluster_bytes;
    out->mask_start_page = sb->mask_start_page;
    out->mask_pages = sb->mask_pages;
    out->md_start_page = sb->md_start_page;
    out->md_pages = sb->md_pages;
    out->data_start_cluster = sb->data_start_cluster;
    out->data_clusters = sb->data_clusters;
}

} // namespace tarn::blob
