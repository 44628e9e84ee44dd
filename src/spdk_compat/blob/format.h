// On-disk format of the blobstore: super block copies, metadata pages, the saved masks and the
// geometry that places them. Every structure is little-endian, packed by construction (natural
// alignment, no padding) and checked by static_assert. docs/blobstore-format.md describes it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn::blob
{

constexpr uint32_t page_bytes = 4096; // metadata page and super block copy
constexpr uint32_t default_cluster_bytes = 1u << 20;
constexpr uint32_t format_version = 1;
constexpr uint32_t no_page = UINT32_MAX;             // "none" in a page index field
constexpr uint32_t unallocated_cluster = UINT32_MAX; // a hole of a thin blob
constexpr uint64_t blob_id_tag = 1ull << 32;         // blob id = tag | index of its first md page
constexpr uint64_t super_copies = 2;                 // pages 0 and 1 of the device

// Super block: one copy per 4 KiB page; the valid copy with the higher seq wins.
struct super_block {
    char magic[8];               // "TARNBLOB"
    uint32_t version;            // format_version
    uint32_t crc32c;             // over the whole page with this field zero
    uint64_t seq;                // incremented by every super block write
    uint64_t store_id;           // random, non-zero; stamped on every md page of this store
    uint32_t page_bytes;         // 4096
    uint32_t io_unit_bytes;      // device block size at init
    uint32_t cluster_bytes;      // multiple of page_bytes
    uint32_t flags;              // super_flag_clean
    uint64_t device_blocks;      // device size at init, in io units (informational)
    uint64_t mask_start_page;    // first page of the saved masks (device pages of 4 KiB)
    uint64_t mask_pages;         // pages reserved for the saved masks
    uint64_t md_start_page;      // first metadata page (device pages of 4 KiB)
    uint64_t md_pages;           // metadata pages, even; md page index i is device page start + i
    uint64_t root_limit;         // md pages [0, root_limit) may hold blob roots
    uint64_t chain_floor;        // md pages [chain_floor, md_pages) may hold chain pages
    uint64_t data_start_cluster; // device cluster index of data cluster 0
    uint64_t data_clusters;      // data clusters of the store
    uint64_t md_seq_next;        // every md write so far used a lower sequence number
    uint32_t mask_crc32c;        // CRC32C of the saved mask bytes; meaningful when clean
    uint32_t mask_bytes;         // bytes of saved mask data
    char bstype[16];             // store type given at init (may be empty)
    uint8_t reserved[3944];
};
static_assert(sizeof(super_block) == page_bytes);
static_assert(offsetof(super_block, crc32c) == 12);
static_assert(offsetof(super_block, bstype) == 136);

constexpr char super_magic[8] = {'T', 'A', 'R', 'N', 'B', 'L', 'O', 'B'};
constexpr uint32_t super_flag_clean = 1u << 0;

// Common head of every metadata page.
struct md_page_header {
    uint32_t magic;   // md_page_magic
    uint16_t kind;    // md_kind
    uint16_t version; // format_version
    uint32_t crc32c;  // over the whole page with this field zero
    uint32_t reserved;
    uint64_t store_id; // the owning store's super_block.store_id
    uint64_t seq;      // md write sequence; a root and its chain pages share it
    uint64_t blob_id;  // the blob the page describes
};
static_assert(sizeof(md_page_header) == 40);

constexpr uint32_t md_page_magic = 0x504d4254; // "TBMP"

enum md_kind : uint16_t {
    md_kind_root = 1,      // a blob's root page, in one of the two slots of its pair
    md_kind_chain = 2,     // continuation of a root's extent list
    md_kind_tombstone = 3, // a deleted blob: newest slot of a free pair
};

// A run of clusters: data cluster start .. start + count - 1, or a hole when start is
// unallocated_cluster (thin blobs only).
struct md_extent {
    uint32_t start;
    uint32_t count;
};
static_assert(sizeof(md_extent) == 8);

constexpr uint32_t root_extents_per_page = 500;
constexpr uint32_t chain_extents_per_page = 502;

struct md_root_page {
    md_page_header header;
    uint64_t num_clusters;  // blob size in clusters
    uint32_t flags;         // root_flag_thin
    uint32_t total_extents; // extents in root and chain pages together
    uint32_t root_extents;  // extents held in this page
    uint32_t chain_pages;   // chain pages that follow
    uint32_t first_chain;   // md page index of chain page 1, or no_page
    uint32_t reserved;
    md_extent extents[root_extents_per_page];
    uint8_t pad[4096 - 40 - 32 - root_extents_per_page * 8];
};
static_assert(sizeof(md_root_page) == page_bytes);

constexpr uint32_t root_flag_thin = 1u << 0;

struct md_chain_page {
    md_page_header header;
    uint32_t position;     // 1 for the first chain page of a root
    uint32_t next;         // md page index of the next chain page, or no_page
    uint32_t extent_count; // extents held in this page
    uint32_t reserved;
    md_extent extents[chain_extents_per_page];
    uint8_t pad[4096 - 40 - 16 - chain_extents_per_page * 8];
};
static_assert(sizeof(md_chain_page) == page_bytes);

// CRC32C (Castagnoli) with the usual pre- and post-inversion, over len bytes.
uint32_t crc32c(const void *buf, size_t len);

// Stamps the page's crc32c field (the field is zeroed while it is computed).
void seal_super(super_block *sb);
void seal_md_page(void *page);

// Checks magic, version and crc; geometry sanity is checked by super_geometry_valid.
bool super_block_intact(const super_block *sb);
// Checks magic, version, crc and store id; returns the kind, or 0 when the page is not ours.
uint16_t md_page_check(const void *page, uint64_t store_id);

// What an md page is to a store. A damaged page carries the magic and the store's id but fails
// its checksum, version or kind: a torn write or later damage, never a page of another store.
enum class md_page_state { blank, foreign, damaged, intact };
md_page_state md_page_classify(const void *page, uint64_t store_id, uint16_t *kind_out);

// The newest of a pair: the intact root or tombstone of blob_id with the highest seq decides the
// blob; a damaged page in the other slot is reported, never guessed at.
struct pair_pick {
    int slot = -1;              // slot of the newest intact root or tombstone, -1 when none
    int damaged_slot = -1;      // a slot whose page is damaged, -1 when none
    uint16_t damaged_kind = 0;  // the kind a damaged page claims (unverified)
    uint64_t max_seq = 0;       // highest seq of any intact page of the store in the pair
    uint32_t intact_pages = 0;  // pages of the store, of any kind
    uint32_t foreign_pages = 0; // sealed pages of another store
};
pair_pick md_pair_pick(const void *pair_pages, uint64_t store_id, uint64_t blob_id);

// Where everything lies on a device; all in 4 KiB device pages or clusters.
struct geometry {
    uint32_t io_unit_bytes = 0;
    uint32_t cluster_bytes = 0;
    uint64_t mask_start_page = 0;
    uint64_t mask_pages = 0;
    uint64_t md_start_page = 0;
    uint64_t md_pages = 0;
    uint64_t data_start_cluster = 0;
    uint64_t data_clusters = 0;
};

// Lays out a new store on a device of device_bytes. md_pages 0 picks the default: enough that
// every data cluster could be a blob of its own. -ENOSPC when the device is too small.
int plan_geometry(uint64_t device_bytes, uint32_t io_unit_bytes, uint32_t cluster_bytes,
                  uint64_t md_pages, geometry *out);
// Bytes of the saved masks for a geometry: cluster bits, md page bits, pair slot bits.
uint64_t mask_bytes_for(uint64_t data_clusters, uint64_t md_pages);
// Consistency of a super block's geometry in itself (not against a device).
bool super_geometry_valid(const super_block *sb);
void geometry_from_super(const super_block *sb, geometry *out);

inline uint64_t blob_id_of_pair(uint64_t first_page)
{
    return blob_id_tag | first_page;
}

} // namespace tarn::blob
