// Synchronous wrappers over the blobstore for tests: each call starts the operation and polls
// the test's SPDK threads until it completes.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "byte_pattern.h"
#include "spdk/blob.h"
#include "spdk/env.h"
#include "spdk_completion.h"
#include "support/blob_test_dev.h"
#include "support/poll_helpers.h"

namespace tarn::test
{

// Lets a test drive the blobstore as if its calls were blocking: each wrapper starts one
// operation, polls the threads until the callback fills an op_result, and returns the code. A
// wrapper expects only that the operation completes, so a test may provoke errors and check the
// code itself. init or load sets bs, which the other calls use, and io allocates a channel on
// first use. There is no cleanup on destruction: close the blobs, call free_channel, then unload
// or destroy.
class blob_harness
{
  public:
    explicit blob_harness(size_t thread_count = 1) : threads_(thread_count, "blob") {}

    spdk_thread *md_thread() const { return threads_[0]; }
    const test_threads &threads() const { return threads_; }

    // Polls every thread until r completes; false when it never did.
    bool wait(const op_result &r)
    {
        return threads_.poll_until([&] { return r.done; });
    }
    void settle() { threads_.poll_until_idle(); }

    int init(std::shared_ptr<ram_disk> disk, spdk_bs_opts *opts = nullptr)
    {
        op_result r;
        // The device gets its own reference to the disk. A caller that keeps its shared_ptr can
        // still read counters or set faults while the store runs.
        spdk_bs_init(ram_dev_create(std::move(disk)), opts, on_bs, &r);
        EXPECT_TRUE(wait(r));
        bs = r.bs;
        return r.rc;
    }
    int load(std::shared_ptr<ram_disk> disk, spdk_bs_opts *opts = nullptr)
    {
        op_result r;
        spdk_bs_load(ram_dev_create(std::move(disk)), opts, on_bs, &r);
        EXPECT_TRUE(wait(r));
        bs = r.bs;
        return r.rc;
    }
    int unload()
    {
        op_result r;
        spdk_bs_unload(bs, on_op, &r);
        EXPECT_TRUE(wait(r));
        // bs stays set after a failure, so a caller can test it to see whether a store is still
        // loaded.
        if (r.rc == 0) {
            bs = nullptr;
            settle();
        }
        return r.rc;
    }
    int destroy()
    {
        op_result r;
        spdk_bs_destroy(bs, on_op, &r);
        EXPECT_TRUE(wait(r));
        if (r.rc == 0) {
            bs = nullptr;
            settle();
        }
        return r.rc;
    }
    // Creates a blob of num_clusters; returns its id, 0 on failure (rc in *rc_out).
    spdk_blob_id create(uint64_t num_clusters = 0, bool thin = false, int *rc_out = nullptr)
    {
        spdk_blob_opts opts;
        // Fills in the defaults first; the fields set afterwards would be overwritten if the order
        // were reversed.
        spdk_blob_opts_init(&opts, sizeof(opts));
        opts.num_clusters = num_clusters;
        opts.thin_provision = thin;
        op_result r;
        spdk_bs_create_blob_ext(bs, &opts, on_id, &r);
        EXPECT_TRUE(wait(r));
        if (rc_out) {
            *rc_out = r.rc;
        }
        // 0 stands for failure here, so callers can test the id without asking for the code.
        return r.rc == 0 ? r.id : 0;
    }
    // Returns null on failure, with the reason in *rc_out. Each successful open needs a matching
    // close, even when the blob was already open.
    spdk_blob *open(spdk_blob_id id, int *rc_out = nullptr)
    {
        op_result r;
        spdk_bs_open_blob(bs, id, on_blob, &r);
        EXPECT_TRUE(wait(r));
        if (rc_out) {
            *rc_out = r.rc;
        }
        return r.rc == 0 ? r.blob : nullptr;
    }
    int resize(spdk_blob *b, uint64_t clusters)
    {
        op_result r;
        spdk_blob_resize(b, clusters, on_op, &r);
        EXPECT_TRUE(wait(r));
        return r.rc;
    }
    int sync(spdk_blob *b)
    {
        op_result r;
        spdk_blob_sync_md(b, on_op, &r);
        EXPECT_TRUE(wait(r));
        return r.rc;
    }
    int close(spdk_blob *b)
    {
        op_result r;
        spdk_blob_close(b, on_op, &r);
        EXPECT_TRUE(wait(r));
        return r.rc;
    }
    int remove(spdk_blob_id id)
    {
        op_result r;
        spdk_bs_delete_blob(bs, id, on_op, &r);
        EXPECT_TRUE(wait(r));
        return r.rc;
    }
    spdk_io_channel *channel()
    {
        if (ch_ == nullptr) {
            ch_ = spdk_bs_alloc_io_channel(bs);
        }
        return ch_;
    }
    // Does nothing without a channel, so it can be called before every unload. A later io
    // allocates a new one from the current bs.
    void free_channel()
    {
        if (ch_ != nullptr) {
            spdk_bs_free_io_channel(ch_);
            ch_ = nullptr;
            settle();
        }
    }
    // Offset and length are in io units. With 1 MiB clusters and 4096-byte units a cluster is 256
    // units, so cluster 2 starts at offset 512.
    int io(spdk_blob *b, bool write, void *buf, uint64_t offset_units, uint64_t units)
    {
        op_result r;
        if (write) {
            spdk_blob_io_write(b, channel(), buf, offset_units, units, on_op, &r);
        } else {
            spdk_blob_io_read(b, channel(), buf, offset_units, units, on_op, &r);
        }
        EXPECT_TRUE(wait(r));
        return r.rc;
    }
    spdk_blob_store *bs = nullptr;

  private:
    test_threads threads_;
    spdk_io_channel *ch_ = nullptr;
};

// A DMA buffer of bytes filled with a pattern that names (blob, unit).
struct dma_buf {
    // The memory starts zeroed and the caller writes any pattern, so an untouched buffer can serve
    // as the expected value for zeros.
    explicit dma_buf(size_t bytes)
        : size(bytes), p(static_cast<uint8_t *>(spdk_dma_zmalloc(bytes, 4096, nullptr)))
    {
    }
    ~dma_buf() { spdk_dma_free(p); }
    // The destructor frees p, so a copy would free the same memory twice.
    dma_buf(const dma_buf &) = delete;
    dma_buf &operator=(const dma_buf &) = delete;
    size_t size;
    uint8_t *p;
};

} // namespace tarn::test
