// Damaged images: a table of small corruptions (a flipped byte, a field made impossible with
// its checksum fixed up) applied to a known store, each with what a load must then give.
#include "blob_harness.h"
#include "format.h"

namespace tarn::test
{
namespace
{

using namespace tarn::blob;

constexpr uint64_t mib = 1ull << 20;

struct image_facts {
    spdk_blob_id x = 0, y = 0; // x: 2 clusters then grown to 3 (two root versions); y: 1 cluster
    super_block sb{};
};

// A store with two blobs, unloaded cleanly; x's older root says 2 clusters, its newer 3.
std::shared_ptr<ram_disk> make_image(image_facts *facts, bool clean)
{
    auto disk = ram_disk::make(32 * mib, 4096);
    blob_harness h;
    EXPECT_EQ(h.init(disk), 0);
    facts->x = h.create(2);
    facts->y = h.create(1);
    spdk_blob *x = h.open(facts->x);
    dma_buf buf(2 * mib);
    fill_pattern(buf.p, buf.size, 9);
    EXPECT_EQ(h.io(x, true, buf.p, 0, 2 * mib / 4096), 0);
    EXPECT_EQ(h.resize(x, 3), 0);
    EXPECT_EQ(h.close(x), 0);
    h.free_channel();
    auto image = disk->survivor(false, false);
    EXPECT_EQ(h.unload(), 0);
    if (clean) {
        image = disk->survivor(false, false);
    }
    auto *copies = reinterpret_cast<super_block *>(image->live.data());
    EXPECT_TRUE(super_block_intact(&copies[0]) && super_block_intact(&copies[1]));
    std::memcpy(&facts->sb, &copies[copies[1].seq > copies[0].seq ? 1 : 0], page_bytes);
    return image;
}

uint64_t md_offset(const image_facts &f, uint64_t md_page)
{
    return (f.sb.md_start_page + md_page) * page_bytes;
}

// The slot of x's pair that holds its newest root.
uint64_t newest_slot_offset(const image_facts &f, const ram_disk &d, bool newest)
{
    uint64_t first = f.x & 0xffffffffull;
    auto seq = [&](uint64_t page) {
        return reinterpret_cast<const md_page_header *>(&d.live[md_offset(f, page)])->seq;
    };
    bool zero_newer = seq(first) > seq(first + 1);
    return md_offset(f, first + ((zero_newer == newest) ? 0 : 1));
}

struct corruption {
    const char *name;
    bool clean;
    void (*apply)(const image_facts &, ram_disk &);
    int load_rc;
    uint64_t x_clusters; // 0: x does not open
};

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
void flip_masks(const image_facts &f, ram_disk &d)
{
    d.flip_byte(f.sb.mask_start_page * page_bytes);
}
void flip_x_newest(const image_facts &f, ram_disk &d)
{
    d.flip_byte(newest_slot_offset(f, d, true) + 300);
}
void flip_x_both(const image_facts &f, ram_disk &d)
{
    d.flip_byte(newest_slot_offset(f, d, true) + 300);
    d.flip_byte(newest_slot_offset(f, d, false) + 300);
}
void resealed_bad_extent(const image_facts &f, ram_disk &d)
{
    for (bool newest : {true, false}) {
        auto *root = reinterpret_cast<md_root_page *>(&d.live[newest_slot_offset(f, d, newest)]);
        root->extents[0].start = static_cast<uint32_t>(f.sb.data_clusters); // past the end
        seal_md_page(root);
    }
}
void resealed_odd_md_pages(const image_facts &, ram_disk &d)
{
    for (int c = 0; c < 2; c++) {
        auto *sb = reinterpret_cast<super_block *>(&d.live[c * page_bytes]);
        sb->md_pages |= 1;
        seal_super(sb);
    }
}
void resealed_future_version(const image_facts &, ram_disk &d)
{
    for (int c = 0; c < 2; c++) {
        auto *sb = reinterpret_cast<super_block *>(&d.live[c * page_bytes]);
        sb->version = 2;
        seal_super(sb);
    }
}
void foreign_store_id(const image_facts &f, ram_disk &d)
{
    // A page of another store in x's newest slot counts for nothing.
    auto *h = reinterpret_cast<md_page_header *>(&d.live[newest_slot_offset(f, d, true)]);
    h->store_id ^= 1;
    seal_md_page(h);
}

const corruption cases[] = {
    {"super_copy0", true, flip_super0, 0, 3},
    {"super_copy1", true, flip_super1, 0, 3},
    {"both_supers", true, flip_both_supers, -EILSEQ, 0},
    {"saved_masks", true, flip_masks, 0, 3},
    {"x_newest_root_dirty", false, flip_x_newest, 0, 2},
    {"x_newest_root_clean", true, flip_x_newest, 0, 2},
    {"x_both_roots", false, flip_x_both, 0, 0},
    {"x_extent_out_of_range", false, resealed_bad_extent, 0, 0},
    {"x_extent_out_of_range_clean", true, resealed_bad_extent, 0, 0},
    {"odd_md_pages", true, resealed_odd_md_pages, -EILSEQ, 0},
    {"future_version", true, resealed_future_version, -ENOTSUP, 0},
    {"foreign_page", false, foreign_store_id, 0, 2},
};

class BlobCorruption : public ::testing::TestWithParam<corruption>
{
};

TEST_P(BlobCorruption, LoadsWhatSurvivesOrRefuses)
{
    const corruption &c = GetParam();
    image_facts f;
    auto image = make_image(&f, c.clean);
    c.apply(f, *image);
    blob_harness h;
    ASSERT_EQ(h.load(image), c.load_rc);
    if (c.load_rc != 0) {
        return;
    }
    int rc = 0;
    spdk_blob *x = h.open(f.x, &rc);
    if (c.x_clusters == 0) {
        EXPECT_EQ(x, nullptr);
    } else {
        ASSERT_NE(x, nullptr) << rc;
        EXPECT_EQ(spdk_blob_get_num_clusters(x), c.x_clusters);
        dma_buf want(2 * mib), got(2 * mib);
        fill_pattern(want.p, want.size, 9);
        ASSERT_EQ(h.io(x, false, got.p, 0, 2 * mib / 4096), 0);
        EXPECT_EQ(std::memcmp(want.p, got.p, want.size), 0);
        EXPECT_EQ(h.close(x), 0);
    }
    spdk_blob *y = h.open(f.y);
    ASSERT_NE(y, nullptr); // the other blob is untouched
    EXPECT_EQ(spdk_blob_get_num_clusters(y), 1u);
    EXPECT_EQ(h.close(y), 0);
    // The store stays usable: a new blob can take every free cluster.
    int create_rc = 0;
    h.create(spdk_bs_free_cluster_count(h.bs), false, &create_rc);
    EXPECT_EQ(create_rc, 0);
    h.free_channel();
    EXPECT_EQ(h.unload(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, BlobCorruption, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace tarn::test
