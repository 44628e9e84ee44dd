// Randomised model test: long runs of create, open, resize, sync, write, read, close, delete and
// reloads (dirty and clean), checked against a model of what the store must hold. The model
// tracks physical clusters by token, so it knows which bytes survive a crash: a blob's cluster
// map reverts to its last metadata write, and each cluster keeps the bytes last written to it.
#include <map>
#include <random>

#include "blob_harness.h"

namespace tarn::test
{
namespace
{

// Drives a store on an 8 MiB RAM disk with random steps and keeps a model beside it that predicts
// the results. A step picks a blob, runs one operation through the harness, checks the return code
// and then makes the same change in the model. Blobs hold lists of tokens and one shared table
// holds the bytes, so a crash is modelled by putting back an older list. A reload ends with a full
// comparison of contents and free clusters.
constexpr uint64_t cluster_bytes = 16 * 1024;
constexpr uint32_t unit_bytes = 512;
constexpr uint64_t units_per_cluster = cluster_bytes / unit_bytes;

struct model_blob {
    std::vector<uint64_t> map;         // tokens of the blob's clusters, in memory
    // Set at create, sync and last close. A resize leaves it alone, so it differs from map until
    // one of those follows.
    std::vector<uint64_t> durable_map; // as of the last metadata write
    spdk_blob *handle = nullptr;
    uint32_t opens = 0;
};

class model_run
{
  public:
    explicit model_run(uint32_t seed) : rng_(seed) {}

    void run(int steps)
    {
        disk_ = ram_disk::make(8 << 20, unit_bytes);
        spdk_bs_opts opts;
        spdk_bs_opts_init(&opts, sizeof(opts));
        opts.cluster_sz = cluster_bytes;
        ASSERT_EQ(h_.init(disk_, &opts), 0);
        // A failed ASSERT returns from its own helper only, so the loop has to look for failures
        // itself before the next step.
        for (int i = 0; i < steps && !::testing::Test::HasFailure(); i++) {
            SCOPED_TRACE("step " + std::to_string(i));
            step();
        }
        close_all();
        h_.free_channel();
        ASSERT_EQ(h_.unload(), 0);
    }

  private:
    // n must be at least 1: with 0 the upper bound n - 1 would wrap to the largest 64-bit value.
    uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }

    spdk_blob_id pick_blob()
    {
        auto it = blobs_.begin();
        std::advance(it, static_cast<long>(pick(blobs_.size())));
        return it->first;
    }

    void step()
    {
        uint64_t op = pick(100);
        if (blobs_.empty() || op < 10) {
            return do_create();
        }
        spdk_blob_id id = pick_blob();
        model_blob &m = blobs_[id];
        // What a number means depends on whether the blob is open. A closed blob is deleted for 20
        // to 26 and opened for 10 to 19 and 27 to 99; an open one gains another open for 10 to 19
        // and takes the later branches from 20 on.
        if (op < 20) {
            do_open(id, m);
        } else if (m.opens == 0) {
            if (op < 27) {
                do_delete(id);
            } else {
                do_open(id, m);
            }
        } else if (op < 35) {
            do_resize(m);
        } else if (op < 42) {
            ASSERT_EQ(h_.sync(m.handle), 0);
            m.durable_map = m.map;
        } else if (op < 60) {
            do_io(m, true);
        } else if (op < 80) {
            do_io(m, false);
        } else if (op < 92) {
            do_close(m);
        } else if (op < 97) {
            reload(false);
        } else {
            reload(true);
        }
    }

    void do_create()
    {
        uint64_t n = pick(5);
        int rc = 0;
        uint64_t free_before = spdk_bs_free_cluster_count(h_.bs);
        spdk_blob_id id = h_.create(n, false, &rc);
        if (n > free_before) {
            EXPECT_EQ(rc, -ENOSPC);
            return;
        }
        ASSERT_EQ(rc, 0);
        // An id may come back after a delete, but it must not be one that a live blob holds.
        ASSERT_EQ(blobs_.count(id), 0u);
        model_blob &m = blobs_[id];
        for (uint64_t i = 0; i < n; i++) {
            m.map.push_back(new_token());
        }
        m.durable_map = m.map;
    }

    void do_open(spdk_blob_id id, model_blob &m)
    {
        spdk_blob *b = h_.open(id);
        ASSERT_NE(b, nullptr);
        if (m.opens > 0) {
            EXPECT_EQ(b, m.handle);
        }
        m.handle = b;
        m.opens++;
        EXPECT_EQ(spdk_blob_get_num_clusters(b), m.map.size());
    }

    // The store writes changed metadata at the last close, so only then does the durable map catch
    // up; with two opens, the first close leaves it as it was.
    void do_close(model_blob &m)
    {
        ASSERT_EQ(h_.close(m.handle), 0);
        if (--m.opens == 0) {
            m.durable_map = m.map;
            m.handle = nullptr;
        }
    }

    void do_delete(spdk_blob_id id)
    {
        ASSERT_EQ(h_.remove(id), 0);
        blobs_.erase(id);
        int rc = 0;
        EXPECT_EQ(h_.open(id, &rc), nullptr);
        EXPECT_EQ(rc, -ENOENT);
    }

    void do_resize(model_blob &m)
    {
        uint64_t n = pick(9);
        uint64_t free_before = spdk_bs_free_cluster_count(h_.bs);
        int rc = h_.resize(m.handle, n);
        // The size test comes first because the subtraction is unsigned: going from 5 to 3 would
        // otherwise give a huge number and expect -ENOSPC.
        if (n > m.map.size() && n - m.map.size() > free_before) {
            EXPECT_EQ(rc, -ENOSPC);
            EXPECT_EQ(spdk_bs_free_cluster_count(h_.bs), free_before);
            return;
        }
        ASSERT_EQ(rc, 0);
        // Dropped tokens keep their bytes in data_. After an unsynced shrink from 5 to 2 a crash
        // brings back five clusters, and the last three must still read as before.
        while (m.map.size() > n) {
            m.map.pop_back();
        }
        while (m.map.size() < n) {
            m.map.push_back(new_token());
        }
        EXPECT_EQ(spdk_blob_get_num_clusters(m.handle), n);
    }

    void do_io(model_blob &m, bool write)
    {
        uint64_t total_units = m.map.size() * units_per_cluster;
        if (total_units == 0) {
            dma_buf b(unit_bytes);
            EXPECT_EQ(h_.io(m.handle, write, b.p, 0, 1), -EINVAL);
            return;
        }
        uint64_t off = pick(total_units);
        // The length stays inside the blob and is at most 96 units, so a transfer can touch four
        // clusters: 96 units from unit 31 end at unit 126, in cluster 3.
        uint64_t len = 1 + pick(std::min<uint64_t>(total_units - off, 3 * units_per_cluster));
        dma_buf buf(len * unit_bytes);
        if (write) {
            byte_pattern_fill(buf.p, buf.size, rng_());
        }
        ASSERT_EQ(h_.io(m.handle, write, buf.p, off, len), 0);
        for (uint64_t u = 0; u < len; u++) {
            uint64_t unit = off + u;
            auto &bytes = data_[m.map[unit / units_per_cluster]];
            uint8_t *mine = &bytes[(unit % units_per_cluster) * unit_bytes];
            if (write) {
                std::memcpy(mine, buf.p + u * unit_bytes, unit_bytes);
            } else {
                ASSERT_EQ(std::memcmp(mine, buf.p + u * unit_bytes, unit_bytes), 0) << unit;
            }
        }
    }

    void close_all()
    {
        for (auto &[id, m] : blobs_) {
            while (m.opens > 0) {
                do_close(m);
            }
        }
    }

    // Clean: every blob is closed (its metadata written) and the store unloaded. Dirty: the
    // process dies; every blob falls back to its last metadata write.
    void reload(bool dirty)
    {
        std::shared_ptr<ram_disk> next = disk_;
        if (dirty) {
            // The image is taken before the handles are closed, so nothing those closes write can
            // reach it.
            next = disk_->survivor(false, false);
            disk_->crash_after = 0;
            disk_->crashed = true;
            for (auto &[id, m] : blobs_) {
                while (m.opens > 0) {
                    // Not done through do_close, which would copy the unsynced map into
                    // durable_map and demand success from a dead disk.
                    h_.close(m.handle);
                    m.opens--;
                }
                m.map = m.durable_map;
                m.handle = nullptr;
            }
        } else {
            close_all();
        }
        h_.free_channel();
        ASSERT_EQ(h_.unload(), 0);
        disk_ = next;
        ASSERT_EQ(h_.load(disk_), 0);
        reloads_++;
        check_all();
    }

    void check_all()
    {
        uint64_t used = 0;
        for (auto &[id, m] : blobs_) {
            do_open(id, m);
            used += m.map.size();
            uint64_t units = m.map.size() * units_per_cluster;
            // An empty blob still gets a one-unit buffer, and its read of zero units must succeed,
            // whereas do_io expects -EINVAL for one unit.
            dma_buf buf(std::max<uint64_t>(units, 1) * unit_bytes);
            ASSERT_EQ(h_.io(m.handle, false, buf.p, 0, units), 0);
            for (uint64_t c = 0; c < m.map.size(); c++) {
                ASSERT_EQ(
                    std::memcmp(buf.p + c * cluster_bytes, data_[m.map[c]].data(), cluster_bytes),
                    0)
                    << "blob " << id << " cluster " << c;
            }
            do_close(m);
        }
        // Catches leaked clusters: blobs of 4, 0 and 2 clusters must leave the total minus 6 free.
        EXPECT_EQ(spdk_bs_free_cluster_count(h_.bs),
                  spdk_bs_total_data_cluster_count(h_.bs) - used);
    }

    uint64_t new_token()
    {
        data_[next_token_].assign(cluster_bytes, 0); // a new cluster reads zeros
        return next_token_++;
    }

    std::mt19937_64 rng_;
    blob_harness h_;
    std::shared_ptr<ram_disk> disk_;
    std::map<spdk_blob_id, model_blob> blobs_;
    std::map<uint64_t, std::vector<uint8_t>> data_;
    uint64_t next_token_ = 1;

  public:
    uint64_t reloads_ = 0;
};

class BlobModel : public ::testing::TestWithParam<uint32_t>
{
};

TEST_P(BlobModel, RandomOperationsMatchTheModel)
{
    model_run m(GetParam());
    m.run(3000);
    EXPECT_GT(m.reloads_, 50u); // the run reached its reloads
}

INSTANTIATE_TEST_SUITE_P(Seeds, BlobModel, ::testing::Values(1u, 2u, 3u, 4u));

} // namespace
} // namespace tarn::test
