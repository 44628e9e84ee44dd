// The super block: two copies in device pages 0 and 1, written alternately, each sealed by
// CRC32C. A torn write damages at most the copy being written, so the other still loads.
#include "spdk/env.h"
#include "store_internal.h"

namespace tarn::blob
{

int sb_pick(const super_block *copies, int *copy_out)
{
    int best = -1;
    for (int i = 0; i < 2; i++) {
        if (!super_block_intact(&copies[i])) {
            continue;
        }
        if (best < 0 || copies[i].seq > copies[best].seq) {
            best = i;
        }
    }
    if (best < 0) {
        return -EILSEQ;
    }
    *copy_out = best;
    return 0;
}

namespace
{

struct sb_write_ctx {
    spdk_blob_store *bs;
    bool clean;
    uint64_t root_limit;
    uint64_t chain_floor;
    int copy;
    io_done cb;
    void *arg;
};

void sb_write_flushed(void *arg, int rc)
{
    auto *ctx = static_cast<sb_write_ctx *>(arg);
    spdk_blob_store *bs = ctx->bs;
    if (rc == 0) {
        bs->sb_copy = ctx->copy;
        bs->sb_clean_on_disk = ctx->clean;
        bs->sb_durable_root_limit = ctx->root_limit;
        bs->sb_durable_chain_floor = ctx->chain_floor;
    } else {
        // The copy written may be torn or may be new; the other copy is left untouched and the
        // next write goes to this same copy again.
        SPDK_ERRLOG("blobstore super block write failed: %d\n", rc);
    }
    io_done cb = ctx->cb;
    void *cb_arg = ctx->arg;
    delete ctx;
    cb(cb_arg, rc);
}

void sb_write_done(void *arg, int rc)
{
    auto *ctx = static_cast<sb_write_ctx *>(arg);
    if (rc != 0) {
        sb_write_flushed(ctx, rc);
        return;
    }
    md_flush(ctx->bs, sb_write_flushed, ctx);
}

void sb_ensure_written(void *arg, int rc);

void sb_ensure_start(spdk_blob_store *bs)
{
    bs->sb_write_in_flight = true;
    waiter *w = bs->sb_waiters_pending.take_all();
    while (w != nullptr) {
        waiter *next = w->next;
        bs->sb_waiters_in_flight.push(w);
        w = next;
    }
    sb_write(bs, false, sb_ensure_written, bs);
}

bool sb_covers(const spdk_blob_store *bs)
{
    return !bs->sb_clean_on_disk && bs->sb_durable_root_limit >= bs->root_limit &&
           bs->sb_durable_chain_floor <= bs->chain_floor;
}

void sb_ensure_written(void *arg, int rc)
{
    auto *bs = static_cast<spdk_blob_store *>(arg);
    bs->sb_write_in_flight = false;
    run_waiters(bs->sb_waiters_in_flight.take_all(), rc);
    if (bs->sb_write_in_flight || bs->sb_waiters_pending.empty()) {
        return;
    }
    if (sb_covers(bs)) {
        run_waiters(bs->sb_waiters_pending.take_all(), 0);
        return;
    }
    sb_ensure_start(bs);
}

} // namespace

void sb_write(spdk_blob_store *bs, bool clean, io_done cb, void *arg)
{
    auto *ctx = new (std::nothrow) sb_write_ctx{};
    if (ctx == nullptr) {
        cb(arg, -ENOMEM);
        return;
    }
    ctx->bs = bs;
    ctx->clean = clean;
    ctx->root_limit = bs->root_limit;
    ctx->chain_floor = bs->chain_floor;
    ctx->copy = bs->sb_copy ^ 1;
    ctx->cb = cb;
    ctx->arg = arg;

    super_block *sb = bs->sb;
    sb->seq++;
    sb->flags = clean ? super_flag_clean : 0;
    sb->root_limit = bs->root_limit;
    sb->chain_floor = bs->chain_floor;
    sb->md_seq_next = bs->md_seq_next;
    seal_super(sb);
    md_write_pages(bs, sb, static_cast<uint64_t>(ctx->copy), 1, sb_write_done, ctx);
}

void sb_ensure_dirty(spdk_blob_store *bs, waiter *w)
{
    if (!bs->sb_write_in_flight && sb_covers(bs)) {
        w->fn(w, 0);
        return;
    }
    bs->sb_waiters_pending.push(w);
    if (!bs->sb_write_in_flight) {
        sb_ensure_start(bs);
    }
}

} // namespace tarn::blob
