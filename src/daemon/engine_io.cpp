/* READ and WRITE: byte ranges of an open blob, carried out on the I/O threads in whole I/O
 * units through a staging buffer from the thread's pool (engine_io_pool.h).
 *
 * A read reads the units its range touches and copies the requested bytes out. A write is a
 * read-modify-write of its units, ordered against every other write of the blob that shares
 * a unit (engine_write_order.h); one that ends past the blob and asks to grow it is resized on
 * the metadata thread first. Each request holds its handle from dispatch until its answer, so
 * the handle's last close waits for it. Every step touches its context only until the call
 * that hands the context on. */
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "common/utils.h"
#include "daemon/engine_io_pool.h"
#include "daemon/engine_ops.h"
#include "daemon/engine_write_order.h"
#include "proto/ipc_proto.h"

/* One read or write in flight; freed by the step that answers. */
struct io_ctx {
    struct tarn_req *req;            /* owned, with its payload or destination */
    struct tarn_blob_handle *handle; /* held (handle_op_begin) until the answer */
    struct spdk_thread *io_thread;   /* the picked slot's thread */
    struct spdk_io_channel *channel; /* the picked slot's blobstore channel */
    uint64_t lba_off;                /* first touched I/O unit */
    uint64_t lba_len;                /* touched I/O units */
    uint32_t buf_off;                /* the range's first byte within the staging buffer */
    struct tarn_io_thread *slot;     /* the picked slot; its pool lends `staging` */
    struct staging_claim staging;    /* buf non-null while a staging buffer is held */
    struct write_order_entry order;  /* writes only, while `ordered` */
    bool ordered;
};

/* The grow step of a write past the blob's end; freed by the grow's last step. */
struct write_autogrow_ctx {
    struct io_ctx *ioctx;
    uint64_t new_size; /* bytes: the write's end */
};

namespace
{

std::atomic<uint64_t> g_rr{0};

bool slot_usable(const struct tarn_io_thread *slot)
{
    return slot != nullptr && slot->ready.load(std::memory_order_acquire) &&
           slot->channel != nullptr && slot->io_pool != nullptr;
}

uint64_t blob_size_bytes(struct spdk_blob *blob)
{
    return spdk_blob_get_num_clusters(blob) * g_engine.cluster_size;
}

/* Ends a request with an error: gives back what it holds, answers, frees the context and
 * releases the handle. */
void end_io(struct io_ctx *ctx, int status)
{
    if (ctx->staging.buf != nullptr) {
        io_pool_put(ctx->slot->io_pool, &ctx->staging);
    }
    if (ctx->ordered) {
        ctx->ordered = false;
        write_order_finish(&ctx->order);
    }
    struct tarn_blob_handle *handle = ctx->handle;
    push_err_resp(ctx->req, status);
    delete ctx;
    handle_op_end(handle);
}

/* Ends a request with its success response. */
void end_io_ok(struct io_ctx *ctx, struct tarn_resp *resp)
{
    struct tarn_blob_handle *handle = ctx->handle;
    engine_req_free(ctx->req);
    delete ctx;
    engine_resp_push(resp);
    handle_op_end(handle);
}

/* Whether `lba_len` units fit the staging buffer; logs the refusal when they do not. */
bool span_fits(uint64_t lba_len, bool is_write)
{
    const uint64_t io_unit = g_engine.io_unit_size; /* 0 only without a store: caught earlier */
    if (io_unit == 0 || lba_len <= dma_buf_bytes / io_unit) {
        return true;
    }
    if (is_write) {
        SPDK_ERRLOG("blob_write: aligned size exceeds DMA buf\n");
    } else {
        SPDK_ERRLOG("blob_read: aligned size exceeds DMA buf\n");
    }
    return false;
}

/* The checks on the I/O thread, in order; fills the unit range. 0 or the status to answer. */
int check_range(struct io_ctx *ctx, bool is_write)
{
    const struct tarn_req *req = ctx->req;
    if (req->offset > UINT64_MAX - req->length) {
        return -EOVERFLOW;
    }
    const uint64_t size = blob_size_bytes(ctx->handle->blob);
    if (req->offset + req->length > size) {
        if (is_write) {
            SPDK_ERRLOG("blob_write out of range: offset=%lu len=%lu size=%lu\n", req->offset,
                        req->length, size);
            return -ENOSPC;
        }
        SPDK_ERRLOG("blob_read out of range: offset=%lu len=%lu size=%lu\n", req->offset,
                    req->length, size);
        return -ERANGE;
    }
    const auto io_unit = static_cast<uint32_t>(g_engine.io_unit_size);
    const int rc = tarn_calc_io_units(req->offset, req->length, io_unit, &ctx->lba_off,
                                      &ctx->lba_len, &ctx->buf_off);
    if (rc != 0) {
        return rc;
    }
    if (!span_fits(ctx->lba_len, is_write)) {
        return -ENOSPC;
    }
    return 0;
}

/* The status of a failed unit read or write. The blobstore answers -EINVAL for units past the
 * blob's end: when a shrink got in after the range check, answer as the check does. */
int io_status(struct io_ctx *ctx, int bserrno, bool is_write)
{
    if (bserrno == -EINVAL) {
        const int range_rc = check_range(ctx, is_write);
        if (range_rc != 0) {
            return range_rc;
        }
    }
    return bserrno;
}

/* Claims a staging buffer for the touched units; `granted_fn` runs now or once one is
 * granted. */
void with_staging(struct io_ctx *ctx, void (*granted_fn)(struct staging_claim *))
{
    ctx->staging.span_bytes = ctx->lba_len * g_engine.io_unit_size;
    ctx->staging.granted_fn = granted_fn;
    ctx->staging.owner = ctx;
    if (io_pool_get(ctx->slot->io_pool, &ctx->staging)) {
        granted_fn(&ctx->staging);
    }
}

/* ---- Read ---------------------------------------------------------------------------- */

void blob_read_done_cb(void *arg, int bserrno)
{
    auto *ctx = static_cast<io_ctx *>(arg);
    if (bserrno != 0) {
        end_io(ctx, io_status(ctx, bserrno, false));
        return;
    }
    struct tarn_req *req = ctx->req;
    if (req->length > 0) {
        memcpy(req->data, static_cast<uint8_t *>(ctx->staging.buf) + ctx->buf_off, req->length);
    }
    if (ctx->staging.buf != nullptr) {
        io_pool_put(ctx->slot->io_pool, &ctx->staging);
    }
    struct tarn_resp *resp = engine_resp_alloc(req, 0);
    if (resp == nullptr) {
        end_io(ctx, -ENOMEM);
        return;
    }
    /* The destination moves into the response. */
    resp->length = req->length;
    resp->data = req->data;
    req->data = nullptr;
    end_io_ok(ctx, resp);
}

void read_staging_granted(struct staging_claim *claim)
{
    auto *ctx = static_cast<io_ctx *>(claim->owner);
    spdk_blob_io_read(ctx->handle->blob, ctx->channel, claim->buf, ctx->lba_off, ctx->lba_len,
                      blob_read_done_cb, ctx);
}

/* ---- Write --------------------------------------------------------------------------- */

void blob_write_writephase_cb(void *arg, int bserrno)
{
    auto *ctx = static_cast<io_ctx *>(arg);
    io_pool_put(ctx->slot->io_pool, &ctx->staging);
    if (bserrno != 0) {
        end_io(ctx, io_status(ctx, bserrno, true));
        return;
    }
    /* The units are written: later overlapping writes may read them now. */
    ctx->ordered = false;
    write_order_finish(&ctx->order);
    struct tarn_resp *resp = engine_resp_alloc(ctx->req, 0);
    if (resp == nullptr) {
        end_io(ctx, -ENOMEM);
        return;
    }
    resp->bytes_written = ctx->req->length;
    end_io_ok(ctx, resp);
}

void blob_write_readphase_cb(void *arg, int bserrno)
{
    auto *ctx = static_cast<io_ctx *>(arg);
    if (bserrno != 0) {
        end_io(ctx, io_status(ctx, bserrno, true));
        return;
    }
    /* The bytes of the touched units around the range keep what the read phase found. */
    memcpy(static_cast<uint8_t *>(ctx->staging.buf) + ctx->buf_off, ctx->req->data,
           ctx->req->length);
    spdk_blob_io_write(ctx->handle->blob, ctx->channel, ctx->staging.buf, ctx->lba_off,
                       ctx->lba_len, blob_write_writephase_cb, ctx);
}

void write_staging_granted(struct staging_claim *claim)
{
    auto *ctx = static_cast<io_ctx *>(claim->owner);
    spdk_blob_io_read(ctx->handle->blob, ctx->channel, claim->buf, ctx->lba_off, ctx->lba_len,
                      blob_write_readphase_cb, ctx);
}

/* On the write's I/O thread, once no earlier overlapping write is in the way. */
void write_ordered_msg(void *arg)
{
    with_staging(static_cast<io_ctx *>(arg), write_staging_granted);
}

/* On the thread that ended the earlier write: back to the write's own I/O thread. */
void write_order_resumed(struct write_order_entry *entry)
{
    auto *ctx = static_cast<io_ctx *>(entry->owner);
    const int rc = spdk_thread_send_msg(ctx->io_thread, write_ordered_msg, ctx);
    if (rc != 0) {
        end_io(ctx, rc);
    }
}

/* The grow is done (or was not needed): on to the I/O thread picked at dispatch. */
void forward_grown_write(struct write_autogrow_ctx *wctx)
{
    struct io_ctx *ctx = wctx->ioctx;
    delete wctx;
    const int rc = spdk_thread_send_msg(ctx->io_thread, do_blob_write, ctx);
    if (rc != 0) {
        end_io(ctx, rc);
    }
}

void write_autogrow_resize_cb(void *arg, int bserrno)
{
    auto *wctx = static_cast<write_autogrow_ctx *>(arg);
    if (bserrno != 0) {
        struct io_ctx *ctx = wctx->ioctx;
        delete wctx;
        end_io(ctx, bserrno);
        return;
    }
    forward_grown_write(wctx);
}

/* Registers the write's units for ordering; false (answered) when they cannot be computed. */
bool register_write(struct io_ctx *ctx)
{
    const struct tarn_req *req = ctx->req;
    uint64_t first_unit = 0, unit_count = 0;
    uint32_t buf_off = 0;
    const int rc =
        tarn_calc_io_units(req->offset, req->length, static_cast<uint32_t>(g_engine.io_unit_size),
                           &first_unit, &unit_count, &buf_off);
    if (rc != 0) {
        return false;
    }
    ctx->order.blob_id = ctx->handle->blob_id;
    ctx->order.first_unit = first_unit;
    ctx->order.unit_count = unit_count;
    ctx->order.resume_fn = write_order_resumed;
    ctx->order.owner = ctx;
    write_order_register(&ctx->order);
    ctx->ordered = true;
    return true;
}

/* Main thread: hands a checked request on to `thread`; the request holds its handle from
 * here. */
int send_io(struct io_ctx *ctx, struct spdk_thread *thread, spdk_msg_fn step, void *arg)
{
    handle_op_begin(ctx->handle);
    const int rc = engine_send_msg(thread, step, arg);
    if (rc != 0) {
        end_io(ctx, rc);
    }
    return rc;
}

/* Main thread: the checks shared by READ and WRITE up to the context. Null after the request
 * was answered (the status in *rc). */
struct io_ctx *start_io(struct tarn_req *req, bool has_buffer, int *rc)
{
    if (req->handle == nullptr || !has_buffer) {
        *rc = -EINVAL;
        push_err_resp(req, *rc);
        return nullptr;
    }
    struct tarn_io_thread *slot = pick_io_thread();
    if (!slot_usable(slot)) {
        *rc = -EIO;
        push_err_resp(req, *rc);
        return nullptr;
    }
    auto *ctx = new (std::nothrow) io_ctx();
    if (ctx == nullptr) {
        *rc = -ENOMEM;
        push_err_resp(req, *rc);
        return nullptr;
    }
    ctx->req = req;
    ctx->handle = req->handle;
    ctx->io_thread = slot->thread;
    ctx->channel = slot->channel;
    ctx->slot = slot;
    return ctx;
}

/* I/O thread: makes a deferred READ destination of the client's length (one byte for 0, so
 * that it is never null), first of all checks, as decoding would have; a read that fails its
 * checks gives it back at once. False when it cannot be made. */
bool make_read_dest(struct tarn_req *req)
{
    if (!req->read_dest_deferred) {
        return true;
    }
    req->read_dest_deferred = 0;
    req->data = static_cast<uint8_t *>(malloc(req->length > 0 ? req->length : 1));
    return req->data != nullptr;
}

/* Main thread: refuses a context not yet handed on. */
int refuse_io(struct io_ctx *ctx, int status)
{
    push_err_resp(ctx->req, status);
    delete ctx;
    return status;
}

} // namespace

struct tarn_io_thread *pick_io_thread()
{
    if (g_engine.io_thread_count <= 0) {
        return nullptr;
    }
    const uint64_t n = g_rr.fetch_add(1, std::memory_order_seq_cst);
    return &g_engine.thread_pool[1 + n % static_cast<uint64_t>(g_engine.io_thread_count)];
}

int blob_read(struct tarn_req *req)
{
    int rc = 0;
    struct io_ctx *ctx = start_io(req, req->data != nullptr || req->read_dest_deferred, &rc);
    if (ctx == nullptr) {
        return rc;
    }
    return send_io(ctx, ctx->io_thread, do_blob_read, ctx);
}

void do_blob_read(void *arg)
{
    auto *ctx = static_cast<io_ctx *>(arg);
    if (!make_read_dest(ctx->req)) {
        end_io(ctx, -EINVAL); /* the status of a destination that could not be made at decode */
        return;
    }
    const int rc = check_range(ctx, false);
    if (rc != 0) {
        end_io(ctx, rc);
        return;
    }
    if (ctx->lba_len == 0) {
        blob_read_done_cb(ctx, 0); /* nothing to read: no buffer, no device call */
        return;
    }
    with_staging(ctx, read_staging_granted);
}

int blob_write(struct tarn_req *req)
{
    int rc = 0;
    struct io_ctx *ctx = start_io(req, req->data != nullptr, &rc);
    if (ctx == nullptr) {
        return rc;
    }
    if (req->offset > UINT64_MAX - req->length) {
        return refuse_io(ctx, -EOVERFLOW);
    }
    const uint64_t end = req->offset + req->length;
    const bool grows = end > blob_size_bytes(ctx->handle->blob);
    if (grows && (req->write_flags & 1u) == 0) {
        return refuse_io(ctx, -ENOSPC);
    }
    if (!register_write(ctx)) {
        return refuse_io(ctx, -EINVAL);
    }
    if (!grows) {
        return send_io(ctx, ctx->io_thread, do_blob_write, ctx);
    }
    auto *wctx = new (std::nothrow) write_autogrow_ctx();
    if (wctx == nullptr) {
        ctx->ordered = false;
        write_order_finish(&ctx->order);
        return refuse_io(ctx, -ENOMEM);
    }
    wctx->ioctx = ctx;
    wctx->new_size = end;
    const int send_rc = send_io(ctx, get_md_thread()->thread, do_write_autogrow_resize, wctx);
    if (send_rc != 0) {
        delete wctx;
    }
    return send_rc;
}

void do_write_autogrow_resize(void *arg)
{
    auto *wctx = static_cast<write_autogrow_ctx *>(arg);
    struct io_ctx *ctx = wctx->ioctx;
    uint64_t clusters = 0;
    const int rc = tarn_calc_ceil_units(wctx->new_size, g_engine.cluster_size, &clusters);
    if (rc != 0) {
        delete wctx;
        end_io(ctx, rc);
        return;
    }
    /* A span that can never be served is refused before the blob grows for it. */
    if (!span_fits(ctx->order.unit_count, true)) {
        delete wctx;
        end_io(ctx, -ENOSPC);
        return;
    }
    /* Never shrinks: another grow or a RESIZE may have made room since dispatch. */
    if (spdk_blob_get_num_clusters(ctx->handle->blob) >= clusters) {
        forward_grown_write(wctx);
        return;
    }
    spdk_blob_resize(ctx->handle->blob, clusters, write_autogrow_resize_cb, wctx);
}

void do_blob_write(void *arg)
{
    auto *ctx = static_cast<io_ctx *>(arg);
    const int rc = check_range(ctx, true);
    if (rc != 0) {
        end_io(ctx, rc);
        return;
    }
    if (write_order_try_start(&ctx->order)) {
        with_staging(ctx, write_staging_granted);
    }
}
