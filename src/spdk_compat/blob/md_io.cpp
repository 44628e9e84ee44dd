// Device reads, writes and flushes issued on the metadata thread through its device channel.
#include <new>

#include "spdk/env.h"
#include "store_internal.h"

namespace tarn::blob
{

namespace
{

struct md_io_ctx {
    spdk_bs_dev_cb_args args;
    io_done cb;
    void *arg;
};

void md_io_complete(spdk_io_channel *, void *cb_arg, int bserrno)
{
    auto *ctx = static_cast<md_io_ctx *>(cb_arg);
    io_done cb = ctx->cb;
    void *arg = ctx->arg;
    delete ctx;
    cb(arg, bserrno);
}

md_io_ctx *md_io_start(spdk_blob_store *bs, io_done cb, void *arg)
{
    auto *ctx = new (std::nothrow) md_io_ctx{};
    if (ctx == nullptr) {
        cb(arg, -ENOMEM);
        return nullptr;
    }
    ctx->args.cb_fn = md_io_complete;
    ctx->args.channel = bs->md_dev_channel;
    ctx->args.cb_arg = ctx;
    ctx->cb = cb;
    ctx->arg = arg;
    return ctx;
}

uint64_t units_per_page(const spdk_blob_store *bs)
{
    return page_bytes / bs->dev->blocklen;
}

} // namespace

void md_read_pages(spdk_blob_store *bs, void *buf, uint64_t device_page, uint64_t pages, io_done cb,
                   void *arg)
{
    md_io_ctx *ctx = md_io_start(bs, cb, arg);
    if (ctx != nullptr) {
        bs->dev->read(bs->dev, bs->md_dev_channel, buf, device_page * units_per_page(bs),
                      static_cast<uint32_t>(pages * units_per_page(bs)), &ctx->args);
    }
}

void md_write_pages(spdk_blob_store *bs, void *buf, uint64_t device_page, uint64_t pages,
                    io_done cb, void *arg)
{
    md_io_ctx *ctx = md_io_start(bs, cb, arg);
    if (ctx != nullptr) {
        bs->dev->write(bs->dev, bs->md_dev_channel, buf, device_page * units_per_page(bs),
                       static_cast<uint32_t>(pages * units_per_page(bs)), &ctx->args);
    }
}

namespace
{

// One caller of md_flush, waiting for a device flush that starts after it asked.
struct flush_wait {
    waiter w; // first
    io_done cb;
    void *arg;
};

void flush_wait_done(waiter *w, int rc)
{
    auto *fw = reinterpret_cast<flush_wait *>(w);
    io_done cb = fw->cb;
    void *arg = fw->arg;
    delete fw;
    cb(arg, rc);
}

void flush_start(spdk_blob_store *bs);

struct flush_round {
    spdk_blob_store *bs;
    waiter *served; // asked before this flush started
};

// Device flushes in flight at once. A few overlap well (a file system merges concurrent syncs
// into one journal commit); past that, callers wait and share the next flush.
constexpr uint32_t max_flushes_in_flight = 4;

void flush_round_done(void *arg, int rc)
{
    auto *round = static_cast<flush_round *>(arg);
    spdk_blob_store *bs = round->bs;
    waiter *served = round->served;
    delete round;
    bs->flushes_in_flight--;
    if (!bs->flush_waiters_pending.empty() && !bs->flush_kick_posted) {
        flush_start(bs); // before the callbacks, which may ask for more
    }
    run_waiters(served, rc);
}

void flush_start(spdk_blob_store *bs)
{
    waiter *served = bs->flush_waiters_pending.take_all();
    auto *round = new (std::nothrow) flush_round{bs, served};
    if (round == nullptr) {
        run_waiters(served, -ENOMEM);
        return;
    }
    bs->flushes_in_flight++;
    md_io_ctx *ctx = md_io_start(bs, flush_round_done, round);
    if (ctx != nullptr) {
        bs->dev->flush(bs->dev, bs->md_dev_channel, &ctx->args);
    }
}

// Runs after the messages queued on the md thread when it was posted, so every caller that
// asked for a flush in the meantime shares the one it starts.
void flush_kick(void *arg)
{
    auto *bs = static_cast<spdk_blob_store *>(arg);
    bs->flush_kick_posted = false;
    if (!bs->flush_waiters_pending.empty() && bs->flushes_in_flight < max_flushes_in_flight) {
        flush_start(bs);
    }
}

} // namespace

// Every write completed before the call is durable when cb runs. The flush starts once the md
// thread has run what it had queued, so callers of one burst share it; while several flushes
// are under way, later callers wait for the next one (group commit).
void md_flush(spdk_blob_store *bs, io_done cb, void *arg)
{
    if (bs->dev->flush == nullptr) {
        cb(arg, 0);
        return;
    }
    auto *fw = new (std::nothrow) flush_wait{};
    if (fw == nullptr) {
        cb(arg, -ENOMEM);
        return;
    }
    fw->w.fn = flush_wait_done;
    fw->cb = cb;
    fw->arg = arg;
    bs->flush_waiters_pending.push(&fw->w);
    if (bs->flush_kick_posted || bs->flushes_in_flight >= max_flushes_in_flight) {
        return; // served by the kick already posted, or when a flush completes
    }
    bs->flush_kick_posted = spdk_thread_send_msg(bs->md_thread, flush_kick, bs) == 0;
    if (!bs->flush_kick_posted) {
        flush_start(bs);
    }
}

namespace
{

// Zeroes runs of consecutive data clusters one device call at a time.
struct zero_ctx {
    spdk_blob_store *bs;
    const uint32_t *clusters;
    uint64_t count;
    uint64_t next;        // index into clusters of the next run
    uint64_t buf_written; // bytes of the current run already written (zero-buffer path)
    io_done cb;
    void *arg;
    bool only_new; // skip clusters not marked in clusters_to_zero, and clear the marks
};

void zero_step(void *arg, int rc);

bool ensure_zero_buf(spdk_blob_store *bs)
{
    if (bs->zero_buf != nullptr) {
        return true;
    }
    uint64_t bytes = bs->geo.cluster_bytes < (1u << 20) ? bs->geo.cluster_bytes : (1u << 20);
    bs->zero_buf = spdk_dma_zmalloc(bytes, page_bytes, nullptr);
    bs->zero_buf_bytes = bs->zero_buf ? bytes : 0;
    return bs->zero_buf != nullptr;
}

void zero_run(zero_ctx *z, uint64_t first, uint64_t run)
{
    spdk_blob_store *bs = z->bs;
    uint64_t unit = bs->dev->blocklen;
    uint64_t run_bytes = run * bs->geo.cluster_bytes;
    uint64_t start_bytes = (bs->geo.data_start_cluster + first) * bs->geo.cluster_bytes;
    if (bs->dev->write_zeroes != nullptr) {
        z->next += run;
        md_io_ctx *ctx = md_io_start(bs, zero_step, z);
        if (ctx != nullptr) {
            bs->dev->write_zeroes(bs->dev, bs->md_dev_channel, start_bytes / unit, run_bytes / unit,
                                  &ctx->args);
        }
        return;
    }
    if (!ensure_zero_buf(bs)) {
        zero_step(z, -ENOMEM);
        return;
    }
    uint64_t chunk = run_bytes - z->buf_written;
    if (chunk > bs->zero_buf_bytes) {
        chunk = bs->zero_buf_bytes;
    }
    uint64_t at = start_bytes + z->buf_written;
    z->buf_written += chunk;
    if (z->buf_written == run_bytes) {
        z->next += run;
        z->buf_written = 0;
    }
    md_io_ctx *ctx = md_io_start(bs, zero_step, z);
    if (ctx != nullptr) {
        bs->dev->write(bs->dev, bs->md_dev_channel, bs->zero_buf, at / unit,
                       static_cast<uint32_t>(chunk / unit), &ctx->args);
    }
}

// Whether cluster i of the list needs a device call.
bool zero_needed(const zero_ctx *z, uint64_t i)
{
    const uint32_t c = z->clusters[i];
    return c != unallocated_cluster && (!z->only_new || z->bs->clusters_to_zero.test(c));
}

void zero_step(void *arg, int rc)
{
    auto *z = static_cast<zero_ctx *>(arg);
    while (rc == 0 && z->next < z->count && z->buf_written == 0 && !zero_needed(z, z->next)) {
        z->next++;
    }
    if (rc != 0 || z->next >= z->count) {
        if (rc == 0 && z->only_new) {
            for (uint64_t i = 0; i < z->count; i++) {
                if (z->clusters[i] != unallocated_cluster) {
                    z->bs->clusters_to_zero.clear(z->clusters[i]);
                }
            }
        }
        io_done cb = z->cb;
        void *cb_arg = z->arg;
        delete z;
        cb(cb_arg, rc);
        return;
    }
    uint64_t first = z->clusters[z->next];
    uint64_t run = 1;
    while (z->next + run < z->count && z->clusters[z->next + run] == first + run &&
           zero_needed(z, z->next + run) && run < (1u << 16)) {
        run++;
    }
    zero_run(z, first, run);
}

} // namespace

namespace
{

void zero_start(spdk_blob_store *bs, const uint32_t *clusters, uint64_t count, io_done cb,
                void *arg, bool only_new)
{
    auto *z = new (std::nothrow) zero_ctx{bs, clusters, count, 0, 0, cb, arg, only_new};
    if (z == nullptr) {
        cb(arg, -ENOMEM);
        return;
    }
    zero_step(z, 0);
}

} // namespace

void zero_clusters(spdk_blob_store *bs, const uint32_t *clusters, uint64_t count, io_done cb,
                   void *arg)
{
    zero_start(bs, clusters, count, cb, arg, false);
}

void zero_new_clusters(spdk_blob_store *bs, const uint32_t *clusters, uint64_t count, io_done cb,
                       void *arg)
{
    zero_start(bs, clusters, count, cb, arg, true);
}

void zero_data_region(spdk_blob_store *bs, io_done cb, void *arg)
{
    if (bs->dev->write_zeroes == nullptr || bs->geo.data_clusters == 0) {
        cb(arg, -ENOTSUP);
        return;
    }
    const uint64_t units_per_cluster = bs->geo.cluster_bytes / bs->dev->blocklen;
    md_io_ctx *ctx = md_io_start(bs, cb, arg);
    if (ctx != nullptr) {
        bs->dev->write_zeroes(bs->dev, bs->md_dev_channel,
                              bs->geo.data_start_cluster * units_per_cluster,
                              bs->geo.data_clusters * units_per_cluster, &ctx->args);
    }
}

void clear_md_region(spdk_blob_store *bs, enum bs_clear_method method, io_done cb, void *arg)
{
    // Stale pages of an earlier store never pass as ours (store id), so clearing is a courtesy
    // to the device, not a condition of correctness.
    auto op = method == BS_CLEAR_WITH_UNMAP          ? bs->dev->unmap
              : method == BS_CLEAR_WITH_WRITE_ZEROES ? bs->dev->write_zeroes
                                                     : nullptr;
    if (op == nullptr) {
        cb(arg, 0);
        return;
    }
    md_io_ctx *ctx = md_io_start(bs, cb, arg);
    if (ctx != nullptr) {
        op(bs->dev, bs->md_dev_channel, bs->geo.md_start_page * units_per_page(bs),
           bs->geo.md_pages * units_per_page(bs), &ctx->args);
    }
}

} // namespace tarn::blob
