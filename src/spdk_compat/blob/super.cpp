// The super block: two copies in device pages 0 and 1, written alternately, each sealed by
// CRC32C. A torn write damages at most the copy being written, so the other still loads.
#include <cstring>

#include "spdk/env.h"
#include "store_internal.h"

namespace tarn::blob
{

namespace
{

// How a load sees one of the two copies: blank lacks the magic, damaged has the magic but fails
// the integrity test, and intact passes both. Only an intact copy can be loaded.
enum class copy_state { blank, damaged, intact };

const char *copy_state_name(copy_state st)
{
    return st == copy_state::blank ? "blank" : st == copy_state::damaged ? "damaged" : "intact";
}

// The magic is compared first, so a copy that lost it counts as blank whatever the rest holds.
copy_state classify_copy(const super_block *sb)
{
    if (std::memcmp(sb->magic, super_magic, sizeof(super_magic)) != 0) {
        return copy_state::blank;
    }
    return super_block_intact(sb) ? copy_state::intact : copy_state::damaged;
}

// The signature SPDK's own blobstore puts at the start of its super block.
constexpr char spdk_store_signature[8] = {'S', 'P', 'D', 'K', 'B', 'L', 'O', 'B'};

// Takes a copy already found intact. The version comes first, because the layout fields can only
// be judged in a format this build knows.
int check_copy(const super_block *sb, int copy)
{
    if (sb->version != format_version) {
        SPDK_ERRLOG("blobstore format version %u is not supported (this build reads "
                    "%u); " TARN_BS_FRESH_START_HINT "\n",
                    sb->version, format_version);
        return -ENOTSUP;
    }
    if (!super_geometry_valid(sb)) {
        SPDK_ERRLOG("blobstore super block copy %d describes an impossible "
                    "layout; " TARN_BS_FRESH_START_HINT "\n",
                    copy);
        return -EUCLEAN;
    }
    return 0;
}

// The store may be smaller than the device but not larger, and the block sizes must be equal. With
// data_start_cluster 1, 9 data clusters of 1 MiB and 4096-byte blocks, 10 MiB are needed: 2560
// blocks pass, 2559 give -EINVAL.
int check_against_device(const super_block *sb, const spdk_bs_dev *dev)
{
    uint64_t need_bytes = (sb->data_start_cluster + sb->data_clusters) * sb->cluster_bytes;
    if (sb->io_unit_bytes != dev->blocklen || need_bytes > dev->blockcnt * dev->blocklen) {
        SPDK_ERRLOG("blobstore geometry does not fit the device: store needs %" PRIu64
                    " bytes in %u-byte blocks, device has %" PRIu64
                    " bytes in %u-byte blocks; " TARN_BS_FRESH_START_HINT "\n",
                    need_bytes, sb->io_unit_bytes, dev->blockcnt * dev->blocklen, dev->blocklen);
        return -EINVAL;
    }
    return 0;
}

} // namespace

int sb_choose(const super_block *copies, const spdk_bs_dev *dev, sb_choice *out)
{
    copy_state st[2] = {classify_copy(&copies[0]), classify_copy(&copies[1])};
    if (st[0] == copy_state::blank && st[1] == copy_state::blank) {
        // Keeps a device in SPDK's format from being reported as empty, which is what -EILSEQ
        // tells the caller.
        if (std::memcmp(copies[0].magic, spdk_store_signature, sizeof(spdk_store_signature)) == 0) {
            SPDK_ERRLOG("the device holds a blobstore in SPDK's own format, which this build "
                        "does not read; " TARN_BS_FRESH_START_HINT "\n");
            return -ENOTSUP;
        }
        SPDK_NOTICELOG("no blobstore on the device (neither super block copy carries the "
                       "magic)\n");
        return -EILSEQ;
    }
    int best = -1;
    for (int i = 0; i < 2; i++) {
        if (st[i] != copy_state::intact) {
            continue;
        }
        // A torn write fails the checksum; a sealed copy with an impossible layout was made so.
        int rc = check_copy(&copies[i], i);
        // One intact copy that fails here refuses the whole load, even if the other copy would
        // pass.
        if (rc != 0) {
            return rc;
        }
        // The higher seq wins: with 7 in copy 0 and 8 in copy 1, copy 1 is used. Equal numbers
        // keep copy 0.
        if (best < 0 || copies[i].seq > copies[best].seq) {
            best = i;
        }
    }
    if (best < 0) {
        SPDK_ERRLOG("blobstore super block damaged: copy 0 is %s, copy 1 is %s, none is "
                    "intact; " TARN_BS_FRESH_START_HINT "\n",
                    copy_state_name(st[0]), copy_state_name(st[1]));
        return -EUCLEAN;
    }
    int rc = check_against_device(&copies[best], dev);
    if (rc != 0) {
        return rc;
    }
    out->copy = best;
    out->fallback = st[best ^ 1] != copy_state::intact;
    if (out->fallback) {
        SPDK_WARNLOG("blobstore super block copy %d is %s; loading from copy %d (seq %" PRIu64
                     ") without trusting its limits: every blob is recovered from the whole "
                     "metadata region and both copies are rewritten before the first change\n",
                     best ^ 1, copy_state_name(st[best ^ 1]), best, copies[best].seq);
    }
    return 0;
}

namespace
{

// root_limit and chain_floor are the values put into the write. The store's own may move while it
// is in flight, so completion must record these as durable.
struct sb_write_ctx {
    spdk_blob_store *bs;
    bool clean;
    uint64_t root_limit;
    uint64_t chain_floor;
    int copy;
    io_done cb;
    void *arg;
};

// Runs after the flush, or directly when the write itself failed. The sb_durable_* fields change
// only on success, so sb_covers never relies on limits the device may not hold.
void sb_write_flushed(void *arg, int rc)
{
    auto *ctx = static_cast<sb_write_ctx *>(arg);
    spdk_blob_store *bs = ctx->bs;
    if (rc == 0) {
        if (bs->sb_stale_copies > 0) {
            bs->sb_stale_copies--;
        }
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

// Completion of the writes started by sb_ensure_start, which it may call again for callers that
// arrived meanwhile.
void sb_ensure_written(void *arg, int rc);

void sb_ensure_start(spdk_blob_store *bs)
{
    bs->sb_write_in_flight = true;
    // Moved before sb_write takes its snapshot of the limits, so this write covers everyone on the
    // list.
    waiter *w = bs->sb_waiters_pending.take_all();
    while (w != nullptr) {
        // push clears w->next, so the link has to be read first.
        waiter *next = w->next;
        bs->sb_waiters_in_flight.push(w);
        w = next;
    }
    sb_write(bs, false, sb_ensure_written, bs);
}

// Roots grow upwards and chain pages downwards, so a durable range at least as wide is enough: a
// durable root_limit of 64 covers 40, while 66 needs a new write.
bool sb_covers(const spdk_blob_store *bs)
{
    return bs->sb_stale_copies == 0 && !bs->sb_clean_on_disk &&
           bs->sb_durable_root_limit >= bs->root_limit &&
           bs->sb_durable_chain_floor <= bs->chain_floor;
}

void sb_ensure_written(void *arg, int rc)
{
    auto *bs = static_cast<spdk_blob_store *>(arg);
    if (rc == 0 && bs->sb_stale_copies > 0) {
        // Each success flips sb_copy and lowers the count. With two stale copies and sb_copy 0,
        // copy 1 is written first, then copy 0, and only then do the waiters run.
        sb_write(bs, false, sb_ensure_written, bs); // the other copy too, before any change
        return;
    }
    // Cleared before the waiters run, since one may call sb_ensure_dirty and start the next write;
    // the check below then leaves the pending list to that write.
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

// Performs no check for a write already under way. Callers must not overlap writes, because all
// share the bs->sb buffer and sb_copy moves only on completion. When memory runs out, cb runs
// before this returns.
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
    // The target is the copy that is not the newest durable one, so a torn write leaves that one
    // readable.
    ctx->copy = bs->sb_copy ^ 1;
    ctx->cb = cb;
    ctx->arg = arg;

    super_block *sb = bs->sb;
    sb->seq++;
    sb->flags = clean ? super_flag_clean : 0;
    sb->root_limit = bs->root_limit;
    sb->chain_floor = bs->chain_floor;
    sb->md_seq_next = bs->md_seq_next;
    // Sealing comes last, as the checksum has to match the fields set above.
    seal_super(sb);
    md_write_pages(bs, sb, static_cast<uint64_t>(ctx->copy), 1, sb_write_done, ctx);
}

// w->fn may run before this returns, when the durable super block already suffices. Otherwise w
// must stay valid until it is called.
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
