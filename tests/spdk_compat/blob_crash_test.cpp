// Power-failure sweeps: an operation runs on a store whose device stops changing after N device
// operations (optionally tearing the write in flight, or losing every write no completed flush
// covered); the store is dropped without unloading, the surviving image is loaded, and the
// invariants are checked. N runs over every operation until the operation completes unharmed.
#include <algorithm>
#include <functional>

#include "blob_harness.h"

namespace tarn::test
{
namespace
{

constexpr uint64_t kib = 1024;
constexpr uint64_t absent = UINT64_MAX;

struct fault_mode {
    const char *name;
    bool tear;
    bool drop_unflushed;
};

constexpr fault_mode modes[] = {
    {"stop", false, false},
    {"tear", true, false},
    {"lose_unflushed", true, true},
};

// What may be found of one blob after a cut: one of `sizes` (absent: not there), and its first
// `data_clusters` clusters, as far as it has them, hold pattern `seed`.
struct blob_expect {
    spdk_blob_id id;
    std::vector<uint64_t> sizes; // the last is the state once the operation has completed
    uint64_t seed;
    uint64_t data_clusters;
};

struct scenario {
    const char *name;
    uint32_t cluster_bytes;
    uint64_t disk_bytes;
    std::function<void(blob_harness &, std::vector<blob_expect> &)> setup;
    std::function<void(blob_harness &, std::vector<blob_expect> &)> op;
    // Extra checks on the reloaded store; sizes[i] is what was found of expect[i].
    std::function<void(blob_harness &, const std::vector<blob_expect> &,
                       const std::vector<uint64_t> &)>
        check;
};

void write_pattern(blob_harness &h, spdk_blob *b, uint64_t first, uint64_t count, uint64_t seed)
{
    uint64_t cluster = spdk_bs_get_cluster_size(h.bs);
    uint64_t units = cluster / spdk_bs_get_io_unit_size(h.bs);
    dma_buf buf(cluster);
    for (uint64_t c = first; c < first + count; c++) {
        byte_pattern_fill(buf.p, cluster, seed * 100000 + c);
        ASSERT_EQ(h.io(b, true, buf.p, c * units, units), 0);
    }
}

// true when cluster c of b holds pattern seed (or zeros when seed is 0).
bool cluster_holds(blob_harness &h, spdk_blob *b, uint64_t c, uint64_t seed)
{
    uint64_t cluster = spdk_bs_get_cluster_size(h.bs);
    uint64_t units = cluster / spdk_bs_get_io_unit_size(h.bs);
    dma_buf got(cluster), want(cluster);
    if (seed != 0) {
        byte_pattern_fill(want.p, cluster, seed * 100000 + c);
    }
    EXPECT_EQ(h.io(b, false, got.p, c * units, units), 0);
    return std::memcmp(got.p, want.p, cluster) == 0;
}

// true when every block of cluster c of b is zeros or pattern seed: a torn write of b's own
// data may leave a mix, but never another blob's bytes.
bool cluster_zero_or(blob_harness &h, spdk_blob *b, uint64_t c, uint64_t seed)
{
    uint64_t cluster = spdk_bs_get_cluster_size(h.bs);
    uint64_t unit = spdk_bs_get_io_unit_size(h.bs);
    dma_buf got(cluster), want(cluster), zero(unit);
    byte_pattern_fill(want.p, cluster, seed * 100000 + c);
    EXPECT_EQ(h.io(b, false, got.p, c * cluster / unit, cluster / unit), 0);
    for (uint64_t off = 0; off < cluster; off += unit) {
        if (std::memcmp(got.p + off, zero.p, unit) != 0 &&
            std::memcmp(got.p + off, want.p + off, unit) != 0) {
            return false;
        }
    }
    return true;
}

spdk_blob_id make_blob(blob_harness &h, uint64_t clusters, uint64_t seed,
                       std::vector<blob_expect> &expect)
{
    spdk_blob_id id = h.create(clusters);
    EXPECT_NE(id, 0u);
    spdk_blob *b = h.open(id);
    write_pattern(h, b, 0, clusters, seed);
    EXPECT_EQ(h.close(b), 0);
    expect.push_back({id, {clusters}, seed, clusters});
    return id;
}

class crash_sweep
{
  public:
    explicit crash_sweep(const scenario &sc) : sc_(sc) {}

    void run(const fault_mode &mode)
    {
        std::vector<blob_expect> base_expect;
        auto base = make_base(base_expect);
        for (uint64_t cut = 0;; cut++) {
            SCOPED_TRACE(std::string(sc_.name) + " mode " + mode.name + " cut " +
                         std::to_string(cut));
            std::vector<blob_expect> expect = base_expect;
            auto disk = base->survivor(false, mode.drop_unflushed);
            blob_harness h;
            ASSERT_EQ(h.load(disk), 0);
            disk->crash_after = disk->ops + cut;
            disk->tear_crash_write = mode.tear;
            sc_.op(h, expect);
            bool completed = !disk->crashed;
            drop(h, disk);
            verify(disk->survivor(mode.drop_unflushed), expect, completed);
            if (::testing::Test::HasFatalFailure() || completed) {
                return;
            }
            ASSERT_LT(cut, 100000u);
        }
    }

  private:
    std::shared_ptr<ram_disk> make_base(std::vector<blob_expect> &expect)
    {
        auto disk = ram_disk::make(sc_.disk_bytes, 512);
        blob_harness h;
        spdk_bs_opts opts;
        spdk_bs_opts_init(&opts, sizeof(opts));
        opts.cluster_sz = sc_.cluster_bytes;
        EXPECT_EQ(h.init(disk, &opts), 0);
        sc_.setup(h, expect);
        h.free_channel();
        EXPECT_EQ(h.unload(), 0);
        return disk;
    }

    // The process dies: nothing more reaches the device; memory is released.
    static void drop(blob_harness &h, std::shared_ptr<ram_disk> &disk)
    {
        disk->crash_after = 0;
        disk->crashed = true;
        h.free_channel();
        if (h.bs != nullptr) {
            ASSERT_EQ(h.unload(), 0);
        }
    }

    void verify(std::shared_ptr<ram_disk> image, const std::vector<blob_expect> &expect,
                bool completed)
    {
        blob_harness h;
        ASSERT_EQ(h.load(image), 0);
        uint64_t used = 0;
        std::vector<uint64_t> found;
        for (const auto &e : expect) {
            int rc = 0;
            spdk_blob *b = h.open(e.id, &rc);
            uint64_t size = b ? spdk_blob_get_num_clusters(b) : absent;
            if (b == nullptr) {
                EXPECT_EQ(rc, -ENOENT);
            }
            found.push_back(size);
            if (completed) {
                EXPECT_EQ(size, e.sizes.back()) << "blob " << e.id;
            } else {
                EXPECT_NE(std::find(e.sizes.begin(), e.sizes.end(), size), e.sizes.end())
                    << "blob " << e.id << " has " << size << " clusters";
            }
            if (b == nullptr) {
                continue;
            }
            used += size;
            for (uint64_t c = 0; c < std::min(size, e.data_clusters); c++) {
                EXPECT_TRUE(cluster_holds(h, b, c, e.seed)) << "blob " << e.id << " cluster " << c;
            }
        }
        if (sc_.check) {
            sc_.check(h, expect, found);
        }
        for (const auto &e : expect) {
            if (spdk_blob *b = h.open(e.id); b != nullptr) {
                EXPECT_EQ(h.close(b), 0);
                EXPECT_EQ(h.close(b), 0);
            }
        }
        uint64_t total = spdk_bs_total_data_cluster_count(h.bs);
        EXPECT_EQ(spdk_bs_free_cluster_count(h.bs), total - used);
        // Every free cluster really is free: one blob can take all of them.
        uint64_t free_clusters = spdk_bs_free_cluster_count(h.bs);
        int rc = 0;
        spdk_blob_id all = h.create(free_clusters, false, &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(h.remove(all), 0);
        h.free_channel();
        EXPECT_EQ(h.unload(), 0);
    }

    const scenario &sc_;
};

const scenario scenarios[] = {
    {"create_resize_sync", 64 * kib, 16 << 20,
     [](blob_harness &h, auto &e) { make_blob(h, 2, 1, e); },
     [](blob_harness &h, auto &e) {
         spdk_blob_id id = h.create(0);
         // After the cut the device no longer changes, so later steps may find nothing.
         if (spdk_blob *b = id ? h.open(id) : nullptr; b != nullptr) {
             h.resize(b, 4);
             h.sync(b);
             h.close(b);
         }
         // An id is known only once the create completed; the blob is absent, empty or whole.
         e.push_back({id, {absent, 0, 4}, 0, 4});
     },
     [](blob_harness &h, const auto &e, const auto &found) {
         if (found[1] == 4) { // grown clusters read zeros
             spdk_blob *b = h.open(e[1].id);
             EXPECT_TRUE(cluster_holds(h, b, 3, 0));
             h.close(b);
         }
     }},
    {"grow", 64 * kib, 16 << 20, [](blob_harness &h, auto &e) { make_blob(h, 2, 1, e); },
     [](blob_harness &h, auto &e) {
         e[0].sizes = {2, 6};
         spdk_blob *b = h.open(e[0].id);
         ASSERT_NE(b, nullptr); // the open reads only what the clean load found
         h.resize(b, 6);
         h.sync(b);
         h.close(b);
     },
     nullptr},
    {"shrink_then_other_grows", 64 * kib, 16 << 20,
     [](blob_harness &h, auto &e) {
         make_blob(h, 4, 1, e);
         make_blob(h, 1, 2, e);
         // Leave exactly the shrink's clusters for the grow to take.
         make_blob(h, spdk_bs_free_cluster_count(h.bs), 3, e);
         e[2].data_clusters = 0;
     },
     [](blob_harness &h, auto &e) {
         e[0].sizes = {4, 1};
         e[1].sizes = {1, 4};
         spdk_blob *x = h.open(e[0].id);
         ASSERT_NE(x, nullptr);
         h.resize(x, 1);
         h.sync(x);
         h.close(x);
         spdk_blob *y = h.open(e[1].id);
         ASSERT_NE(y, nullptr);
         h.resize(y, 4);
         h.sync(y);
         write_pattern(h, y, 1, 3, 20); // y's new clusters were x's
         h.close(y);
     },
     [](blob_harness &h, const auto &e, const auto &found) {
         EXPECT_FALSE(found[0] == 4 && found[1] == 4); // no cluster in two blobs
         if (found[1] == 4) {
             spdk_blob *y = h.open(e[1].id);
             for (uint64_t c = 1; c < 4; c++) { // zeros, or y's own bytes; never x's
                 EXPECT_TRUE(cluster_zero_or(h, y, c, 20)) << c;
             }
             h.close(y);
         }
     }},
    {"delete", 64 * kib, 16 << 20,
     [](blob_harness &h, auto &e) {
         make_blob(h, 3, 1, e);
         make_blob(h, 2, 2, e);
     },
     [](blob_harness &h, auto &e) {
         h.remove(e[0].id);
         e[0].sizes = {3, absent};
     },
     nullptr},
    {"many_extents", 16 * kib, 64 << 20,
     [](blob_harness &h, auto &e) {
         // Two blobs grown in turn own alternate clusters: 1100 extents each, more than a
         // root page holds, so their metadata needs chain pages.
         spdk_blob_id a = h.create(0), b = h.create(0);
         spdk_blob *pa = h.open(a), *pb = h.open(b);
         for (uint64_t n = 1; n <= 1100; n++) {
             ASSERT_EQ(h.resize(pa, n), 0);
             ASSERT_EQ(h.resize(pb, n), 0);
         }
         write_pattern(h, pa, 0, 1100, 1);
         ASSERT_EQ(h.close(pa), 0);
         ASSERT_EQ(h.close(pb), 0);
         e.push_back({a, {1100}, 1, 1100});
         e.push_back({b, {1100}, 0, 0});
     },
     [](blob_harness &h, auto &e) {
         e[0].sizes = {1100, 600, 700};
         e[0].data_clusters = 600; // what lies past 600 after the shrink is new and zeroed
         spdk_blob *pa = h.open(e[0].id);
         ASSERT_NE(pa, nullptr);
         h.resize(pa, 600);
         h.sync(pa);
         h.resize(pa, 700);
         h.close(pa);
     },
     nullptr},
    {"unload", 64 * kib, 16 << 20,
     [](blob_harness &h, auto &e) {
         make_blob(h, 3, 1, e);
         spdk_blob_id gone = make_blob(h, 2, 2, e);
         ASSERT_EQ(h.remove(gone), 0);
         e[1].sizes = {absent};
     },
     [](blob_harness &h, auto &e) {
         // The store was loaded clean; this run changes it and unloads again. The create
         // reuses the id of the deleted blob.
         e[1].sizes = {1, absent};
         e[1].data_clusters = 0;
         spdk_blob_id id = h.create(1);
         h.remove(id);
         spdk_blob *b = h.open(e[0].id);
         ASSERT_NE(b, nullptr);
         h.resize(b, 3);
         h.close(b);
         h.free_channel();
         ASSERT_EQ(h.unload(), 0);
     },
     nullptr},
};

class BlobCrash : public ::testing::TestWithParam<std::tuple<size_t, size_t>>
{
};

TEST_P(BlobCrash, EveryCutLoadsConsistent)
{
    const scenario &sc = scenarios[std::get<0>(GetParam())];
    crash_sweep(sc).run(modes[std::get<1>(GetParam())]);
}

INSTANTIATE_TEST_SUITE_P(Sweeps, BlobCrash,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(scenarios)),
                                            ::testing::Range<size_t>(0, std::size(modes))),
                         [](const auto &info) {
                             return std::string(scenarios[std::get<0>(info.param)].name) + "_" +
                                    modes[std::get<1>(info.param)].name;
                         });

} // namespace
} // namespace tarn::test
