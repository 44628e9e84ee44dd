// Damaged images: a table of damage (a flipped byte, a zeroed range, a field made impossible with
// its checksum fixed up, pages of another store) applied to a known store, each with what a load
// must then give: its status, the blobs that survive and their sizes, and the line that says
// what happened. A load that refuses must leave the device exactly as it was.
#include <string>

#include "blob_harness.h"
#include "format.h"
#include "log_capture.h"
#include "spdk/log.h"

namespace tarn::test
{
namespace
{

using namespace tarn::blob;

constexpr uint64_t mib = 1ull << 20;
constexpr uint64_t disk_bytes = 64 * mib;
constexpr int filler_blobs = 36; // enough pairs that the root limit grows past its first value

// The store every case damages, as a killed process (dirty) or a clean unload left it:
//  x: 2 clusters written with a pattern, then grown to 3 (two root versions, 2 and 3).
//  y: 2 clusters shrunk to 1; x's third cluster is the one y released (a blob holds every
//     other free cluster meanwhile).
//  fillers: empty blobs; the last lies above the root limit of the older super block copy.
//  z: created and deleted (a root and a tombstone in its pair).
struct image_facts {
    spdk_blob_id x = 0, y = 0, z = 0, last = 0;
    super_block copies[2]{};
    int newest = 0; // the super block copy with the higher seq
};

std::shared_ptr<ram_disk> make_image(image_facts *facts, bool clean)
{
    auto disk = ram_disk::make(disk_bytes, 4096);
    blob_harness h;
    EXPECT_EQ(h.init(disk), 0);
    facts->x = h.create(2);
    facts->y = h.create(2);
    spdk_blob *y = h.open(facts->y);
    EXPECT_EQ(h.resize(y, 1), 0);
    EXPECT_EQ(h.close(y), 0);
    // Every free cluster but the one y released goes to a blob of its own, so that x's growth
    // takes y's old cluster whatever order the store hands free clusters out in.
    spdk_blob_id hog = h.create(spdk_bs_free_cluster_count(h.bs) - 1);
    spdk_blob *x = h.open(facts->x);
    dma_buf buf(2 * mib);
    byte_pattern_fill(buf.p, buf.size, 9);
    EXPECT_EQ(h.io(x, true, buf.p, 0, 2 * mib / 4096), 0);
    EXPECT_EQ(h.resize(x, 3), 0);
    EXPECT_EQ(h.close(x), 0);
    EXPECT_EQ(h.remove(hog), 0);
    for (int i = 0; i < filler_blobs; i++) {
        facts->last = h.create(0);
    }
    facts->z = h.create(1);
    EXPECT_EQ(h.remove(facts->z), 0);
    h.free_channel();
    auto image = disk->survivor(false, false);
    EXPECT_EQ(h.unload(), 0);
    if (clean) {
        image = disk->survivor(false, false);
    }
    std::memcpy(facts->copies, image->live.data(), sizeof(facts->copies));
    EXPECT_TRUE(super_block_intact(&facts->copies[0]) && super_block_intact(&facts->copies[1]));
    facts->newest = facts->copies[1].seq > facts->copies[0].seq ? 1 : 0;
    return image;
}

const super_block &newest_sb(const image_facts &f)
{
    return f.copies[f.newest];
}

uint64_t md_offset(const image_facts &f, uint64_t md_page)
{
    return (newest_sb(f).md_start_page + md_page) * page_bytes;
}

uint64_t first_page_of(spdk_blob_id id)
{
    return id & 0xffffffffull;
}

const md_page_header *header_at(const ram_disk &d, uint64_t offset)
{
    return reinterpret_cast<const md_page_header *>(&d.live[offset]);
}

// The slot of a blob's pair holding its newest (or its older) root or tombstone.
uint64_t slot_offset(const image_facts &f, const ram_disk &d, spdk_blob_id id, bool newest)
{
    uint64_t first = first_page_of(id);
    bool zero_newer =
        header_at(d, md_offset(f, first))->seq > header_at(d, md_offset(f, first + 1))->seq;
    return md_offset(f, first + ((zero_newer == newest) ? 0 : 1));
}

void zero_range(ram_disk &d, uint64_t offset, uint64_t bytes)
{
    std::memset(&d.live[offset], 0, bytes);
}

super_block *copy_at(ram_disk &d, int copy)
{
    return reinterpret_cast<super_block *>(&d.live[copy * page_bytes]);
}

using damage_fn = void (*)(const image_facts &, ram_disk &);

void flip_super0(const image_facts &, ram_disk &d)
{
    d.flip_byte(100);
}
void flip_super1(const image_facts &, ram_disk &d)
{
    d.flip_byte(page_bytes + 100);
}
void flip_both_supers(const image_facts &f, ram_disk &d)
{
    flip_super0(f, d);
    flip_super1(f, d);
}
void zero_both_supers(const image_facts &, ram_disk &d)
{
    zero_range(d, 0, 2 * page_bytes);
}
void zero_newest_super(const image_facts &f, ram_disk &d)
{
    zero_range(d, f.newest * page_bytes, page_bytes);
}
void flip_newest_super(const image_facts &f, ram_disk &d)
{
    d.flip_byte(f.newest * page_bytes + 100);
}
void flip_older_super(const image_facts &f, ram_disk &d)
{
    d.flip_byte((f.newest ^ 1) * page_bytes + 100);
}
void torn_init(const image_facts &, ram_disk &d)
{
    // Init writes both copies at once: the first torn, the second not reached.
    zero_range(d, page_bytes, page_bytes);
    d.flip_byte(3000);
}
void spdk_format_store(const image_facts &, ram_disk &d)
{
    zero_range(d, 0, 2 * page_bytes);
    std::memcpy(&d.live[0], "SPDKBLOB", 8);
}
void flip_masks(const image_facts &f, ram_disk &d)
{
    d.flip_byte(newest_sb(f).mask_start_page * page_bytes);
}
void flip_x_newest(const image_facts &f, ram_disk &d)
{
    d.flip_byte(slot_offset(f, d, f.x, true) + 300);
}
void flip_x_both(const image_facts &f, ram_disk &d)
{
    d.flip_byte(slot_offset(f, d, f.x, true) + 300);
    d.flip_byte(slot_offset(f, d, f.x, false) + 300);
}
void flip_y_newest(const image_facts &f, ram_disk &d)
{
    d.flip_byte(slot_offset(f, d, f.y, true) + 300);
}
void flip_z_tombstone(const image_facts &f, ram_disk &d)
{
    d.flip_byte(slot_offset(f, d, f.z, true) + 300);
}
void resealed_bad_extent(const image_facts &f, ram_disk &d)
{
    for (bool newest : {true, false}) {
        auto *root = reinterpret_cast<md_root_page *>(&d.live[slot_offset(f, d, f.x, newest)]);
        root->extents[0].start = static_cast<uint32_t>(newest_sb(f).data_clusters); // past the end
        seal_md_page(root);
    }
}
template <uint64_t Clusters>
void resealed_huge_x(const image_facts &f, ram_disk &d)
{
    auto *root = reinterpret_cast<md_root_page *>(&d.live[slot_offset(f, d, f.x, true)]);
    root->num_clusters = Clusters;
    seal_md_page(root);
}
void reseal_supers(ram_disk &d, void (*edit)(super_block *), int copies)
{
    for (int c = 0; c < copies; c++) {
        edit(copy_at(d, c));
        seal_super(copy_at(d, c));
    }
}
void resealed_odd_md_pages(const image_facts &, ram_disk &d)
{
    reseal_supers(
        d, [](super_block *sb) { sb->md_pages |= 1; }, 2);
}
void resealed_odd_md_pages_copy0(const image_facts &, ram_disk &d)
{
    reseal_supers(
        d, [](super_block *sb) { sb->md_pages |= 1; }, 1);
}
void resealed_future_version(const image_facts &, ram_disk &d)
{
    reseal_supers(
        d, [](super_block *sb) { sb->version = 2; }, 2);
}
void foreign_store_id(const image_facts &f, ram_disk &d)
{
    // A page of another store in x's newest slot counts for nothing.
    auto *h = reinterpret_cast<md_page_header *>(&d.live[slot_offset(f, d, f.x, true)]);
    h->store_id ^= 1;
    seal_md_page(h);
}
void zero_md_region(const image_facts &f, ram_disk &d)
{
    zero_range(d, md_offset(f, 0), newest_sb(f).md_pages * page_bytes);
}
void other_store_md_region(const image_facts &f, ram_disk &d)
{
    auto other = ram_disk::make(disk_bytes, 4096);
    blob_harness h;
    EXPECT_EQ(h.init(other), 0);
    for (int i = 0; i < 3; i++) {
        h.create(1);
    }
    EXPECT_EQ(h.unload(), 0);
    uint64_t at = md_offset(f, 0), bytes = newest_sb(f).md_pages * page_bytes;
    std::memcpy(&d.live[at], &other->live[at], bytes);
}

constexpr uint64_t absent = UINT64_MAX;

struct damage_case {
    const char *name;
    bool clean;
    damage_fn apply;
    int load_rc;
    uint64_t x, y, z; // clusters of each blob after the load, or absent
    const char *line; // part of a line the load or the first opens print
};

const damage_case cases[] = {
    // Super block copies.
    {"super_copy0", true, flip_super0, 0, 3, 1, absent, "recovered from the whole metadata"},
    {"super_copy1", true, flip_super1, 0, 3, 1, absent, "recovered from the whole metadata"},
    {"newest_super_zeroed", false, zero_newest_super, 0, 3, 1, absent, "is blank; loading"},
    {"newest_super_flipped", false, flip_newest_super, 0, 3, 1, absent, "is damaged; loading"},
    {"older_super_flipped", false, flip_older_super, 0, 3, 1, absent, "is damaged; loading"},
    {"both_supers", true, flip_both_supers, -EUCLEAN, 0, 0, 0, "none is intact"},
    {"both_supers_dirty", false, flip_both_supers, -EUCLEAN, 0, 0, 0, "zero its first 8 KiB"},
    {"torn_init", false, torn_init, -EUCLEAN, 0, 0, 0, "copy 0 is damaged, copy 1 is blank"},
    {"both_supers_zeroed", false, zero_both_supers, -EILSEQ, 0, 0, 0, "neither super block"},
    {"spdk_format", false, spdk_format_store, -ENOTSUP, 0, 0, 0, "SPDK's own format"},
    {"odd_md_pages", true, resealed_odd_md_pages, -EUCLEAN, 0, 0, 0, "impossible layout"},
    {"odd_md_pages_one_copy", false, resealed_odd_md_pages_copy0, -EUCLEAN, 0, 0, 0,
     "copy 0 describes an impossible layout"},
    {"future_version", true, resealed_future_version, -ENOTSUP, 0, 0, 0, "format version 2"},
    // Saved masks and blob metadata.
    {"saved_masks", true, flip_masks, 0, 3, 1, absent, "allocation masks damaged"},
    {"x_newest_root_dirty", false, flip_x_newest, 0, 2, 1, absent,
     "is unreadable; the version in slot"},
    {"x_newest_root_clean", true, flip_x_newest, 0, 2, 1, absent, "its newest metadata (slot"},
    {"x_both_roots", false, flip_x_both, 0, absent, 1, absent, "no intact metadata"},
    {"x_extent_out_of_range", false, resealed_bad_extent, 0, absent, 1, absent, "dropped"},
    {"x_extent_out_of_range_clean", true, resealed_bad_extent, 0, absent, 1, absent, "damaged"},
    {"x_size_2_pow_33", false, resealed_huge_x<1ull << 33>, 0, absent, 1, absent,
     "damaged root page"},
    {"x_size_2_pow_40_less_1", false, resealed_huge_x<(1ull << 40) - 1>, 0, absent, 1, absent,
     "damaged root page"},
    {"y_older_version_conflicts", false, flip_y_newest, 0, 3, absent, absent,
     "claims clusters another blob holds"},
    {"z_tombstone", false, flip_z_tombstone, 0, 3, 1, 1, "unreadable tombstone"},
    {"foreign_page", false, foreign_store_id, 0, 2, 1, absent, "0 rolled back, 0 dropped"},
    // The metadata region as a whole.
    {"md_region_zeroed", false, zero_md_region, -EUCLEAN, 0, 0, 0, "holds no page of this store"},
    {"md_region_zeroed_clean", true, zero_md_region, -EUCLEAN, 0, 0, 0, "holds no page"},
    {"md_region_of_another_store", false, other_store_md_region, -EUCLEAN, 0, 0, 0,
     "pages of another store"},
};

void PrintTo(const damage_case &c, std::ostream *os)
{
    *os << c.name;
}

class BlobDamage : public ::testing::TestWithParam<damage_case>
{
  protected:
    void SetUp() override { spdk_log_set_print_level(SPDK_LOG_NOTICE); }
    void TearDown() override { spdk_log_set_print_level(SPDK_LOG_ERROR); }
};

// Opens id and checks its size; with patterned, its first 2 clusters must hold x's pattern.
void expect_blob(blob_harness &h, spdk_blob_id id, uint64_t clusters, const char *name,
                 bool patterned = false)
{
    SCOPED_TRACE(name);
    int rc = 0;
    spdk_blob *b = h.open(id, &rc);
    if (clusters == absent) {
        EXPECT_EQ(b, nullptr);
        return;
    }
    ASSERT_NE(b, nullptr) << rc;
    EXPECT_EQ(spdk_blob_get_num_clusters(b), clusters);
    if (!patterned || clusters < 2) {
        EXPECT_EQ(h.close(b), 0);
        return;
    }
    dma_buf want(2 * mib), got(2 * mib);
    byte_pattern_fill(want.p, want.size, 9);
    ASSERT_EQ(h.io(b, false, got.p, 0, 2 * mib / 4096), 0);
    EXPECT_EQ(std::memcmp(want.p, got.p, want.size), 0);
    EXPECT_EQ(h.close(b), 0);
}

TEST_P(BlobDamage, LoadsWhatSurvivesAndSaysSoOrRefusesUntouched)
{
    const damage_case &c = GetParam();
    image_facts f;
    auto image = make_image(&f, c.clean);
    c.apply(f, *image);
    const std::vector<uint8_t> before = image->live;
    bool super_damaged =
        !super_block_intact(copy_at(*image, 0)) || !super_block_intact(copy_at(*image, 1));

    blob_harness h;
    stderr_capture log;
    int rc = h.load(image);
    if (rc != 0) {
        std::string text = log.finish();
        ASSERT_EQ(rc, c.load_rc) << text;
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
        EXPECT_TRUE(image->live == before) << "a refused load wrote to the device";
        return;
    }
    ASSERT_EQ(c.load_rc, 0) << log.finish();
    expect_blob(h, f.x, c.x, "x", true);
    expect_blob(h, f.y, c.y, "y");
    expect_blob(h, f.z, c.z, "z");
    expect_blob(h, f.last, 0, "last filler"); // every intact blob, also above the old limit
    std::string text = log.finish();
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    EXPECT_NE(text.find("blobstore loaded: "), std::string::npos) << text;

    // The store stays usable: a new blob can take every free cluster, and the first change
    // leaves both super block copies intact.
    int create_rc = 0;
    h.create(spdk_bs_free_cluster_count(h.bs), false, &create_rc);
    EXPECT_EQ(create_rc, 0);
    for (int copy = 0; copy < 2; copy++) {
        EXPECT_TRUE(super_block_intact(copy_at(*image, copy))) << copy;
        if (super_damaged) { // both rewritten, with limits that cover every blob found
            EXPECT_GE(copy_at(*image, copy)->root_limit, first_page_of(f.last) + 2) << copy;
        }
    }
    h.free_channel();
    EXPECT_EQ(h.unload(), 0);
    EXPECT_EQ(h.load(image), 0);
    expect_blob(h, f.last, 0, "last filler after a reload");
    EXPECT_EQ(h.unload(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, BlobDamage, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace tarn::test
