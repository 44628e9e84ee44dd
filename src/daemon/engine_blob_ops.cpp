/* CREATE and OPEN: the two chains that make handles. The entries run on the main thread; every
 * step after them runs on the metadata thread, each issuing its blobstore call as its very
 * last action (the completion may run inside the call and free the context). */
#include <cerrno>
#include <new>

#include "common/utils.h"
#include "daemon/engine_ops.h"
#include "proto/ipc_proto.h"
#include "spdk/env.h"

/* The CREATE chain's context; freed by the step that ends the chain. */
struct create_chain_ctx {
    struct tarn_req *req;
    spdk_blob_id blob_id;   /* set by create_open_start_cb */
    struct spdk_blob *blob; /* set by create_open_cb; handed to the handle or closed */
    int status;             /* a failing chain's answer, kept across its clean-up */
};

/* The OPEN chain's context. */
struct open_ctx {
    struct tarn_req *req;
    struct spdk_blob *blob; /* set by blob_open_done_cb */
};

namespace
{

/* An OPEN that fails after the blob was opened: the blob is closed again, and the request answered
 * once the close has completed, so that the chain has released everything of the store when
 * its answer arrives (a RESET sent after it is not refused for it). */
struct failed_open_chain {
    struct tarn_req *req;
    int status;
};

void failed_chain_close_done_cb(void *arg, int bserrno)
{
    (void)bserrno; /* the request fails with its own status */
    auto *failed = static_cast<failed_open_chain *>(arg);
    md_chain_end();
    if (failed != nullptr) {
        push_err_resp(failed->req, failed->status);
        delete failed;
    }
}

void fail_with_open_blob(struct tarn_req *req, struct spdk_blob *blob, int status)
{
    auto *failed = new (std::nothrow) failed_open_chain{req, status};
    if (failed == nullptr) {
        push_err_resp(req, status); /* answered now; the close still ends the chain */
    }
    spdk_blob_close(blob, failed_chain_close_done_cb, failed);
}

/* The chain stops being counted before its answer is queued, so a RESET sent after the answer
 * is not refused for it. */
void fail_chain(struct tarn_req *req, int status)
{
    md_chain_end();
    push_err_resp(req, status);
}

/* The end of both chains: a new handle, in the table, answered.
 * `open_size` asks for the OPEN body (the blob's size). False when something could not be
 * allocated: nothing is left of the attempt, the blob is still open and the request not yet
 * answered (the caller fails the chain with -ENOMEM). */
bool make_handle_and_answer(struct tarn_req *req, struct spdk_blob *blob, spdk_blob_id blob_id,
                            bool open_size)
{
    auto *handle = new (std::nothrow) tarn_blob_handle();
    struct tarn_resp *resp = nullptr;
    tarn_handle_id_t handle_id = 0;
    if (handle != nullptr) {
        handle->blob = blob;
        handle->blob_id = blob_id;
        handle->ref_count.store(1, std::memory_order_relaxed);
        handle->inflight_ops.store(handle_ref_hold, std::memory_order_relaxed);
        resp = engine_resp_alloc(req, 0);
    }
    if (resp == nullptr || engine_cache_insert(handle, &handle_id) != 0) {
        free(resp);
        if (handle != nullptr) {
            delete handle;
        }
        return false;
    }
    resp->handle_id = handle_id;
    if (open_size) {
        resp->size = spdk_blob_get_num_clusters(blob) * g_engine.cluster_size;
    } else {
        resp->blob_id = blob_id;
    }
    engine_req_free(req);
    md_chain_end(); /* the handle is in the table: a RESET now is refused for it */
    engine_resp_push(resp);
    return true;
}

/* A CREATE that fails after its blob was made takes the blob out of the store again before it
 * answers (with the failure's own status): nobody else knows the id, so a blob left behind
 * could never be reached or freed. */
void create_deleted_cb(void *arg, int bserrno)
{
    auto *ctx = static_cast<create_chain_ctx *>(arg);
    if (bserrno != 0) {
        SPDK_ERRLOG("create: delete of the unfinished blob failed: %d\n", bserrno);
    }
    fail_chain(ctx->req, ctx->status);
    delete ctx;
}

void create_closed_cb(void *arg, int bserrno)
{
    (void)bserrno; /* a failed close makes the delete answer -EBUSY, which is logged */
    auto *ctx = static_cast<create_chain_ctx *>(arg);
    spdk_bs_delete_blob(g_engine.bs, ctx->blob_id, create_deleted_cb, ctx);
}

/* Fails a CREATE whose blob exists: close it when open, delete it, then answer `status`. */
void fail_create(struct create_chain_ctx *ctx, int status)
{
    ctx->status = status;
    if (ctx->blob != nullptr) {
        spdk_blob_close(ctx->blob, create_closed_cb, ctx);
        return;
    }
    spdk_bs_delete_blob(g_engine.bs, ctx->blob_id, create_deleted_cb, ctx);
}

void create_sync_cb(void *arg, int bserrno)
{
    auto *ctx = static_cast<create_chain_ctx *>(arg);
    if (bserrno != 0) {
        SPDK_ERRLOG("create sync_md failed: %d\n", bserrno);
        fail_create(ctx, bserrno);
        return;
    }
    if (!make_handle_and_answer(ctx->req, ctx->blob, ctx->blob_id, false)) {
        fail_create(ctx, -ENOMEM);
        return;
    }
    delete ctx;
}

void create_resize_cb(void *arg, int bserrno)
{
    auto *ctx = static_cast<create_chain_ctx *>(arg);
    if (bserrno != 0) {
        SPDK_ERRLOG("create resize failed: %d\n", bserrno);
        fail_create(ctx, bserrno);
        return;
    }
    spdk_blob_sync_md(ctx->blob, create_sync_cb, ctx);
}

void create_open_cb(void *arg, struct spdk_blob *blob, int bserrno)
{
    auto *ctx = static_cast<create_chain_ctx *>(arg);
    if (bserrno != 0) {
        SPDK_ERRLOG("create open_blob failed: %d\n", bserrno);
        fail_create(ctx, bserrno);
        return;
    }
    ctx->blob = blob;
    /* A size hint of 0 still gets one cluster. */
    const uint64_t bytes = ctx->req->size_hint != 0 ? ctx->req->size_hint : g_engine.cluster_size;
    uint64_t clusters = 0;
    if (tarn_calc_ceil_units(bytes, g_engine.cluster_size, &clusters) != 0) {
        fail_create(ctx, -EINVAL);
        return;
    }
    spdk_blob_resize(blob, clusters, create_resize_cb, ctx);
}

void create_open_start_cb(void *arg, spdk_blob_id blobid, int bserrno)
{
    auto *ctx = static_cast<create_chain_ctx *>(arg);
    if (bserrno != 0) {
        SPDK_ERRLOG("create_blob failed: %d\n", bserrno);
        fail_chain(ctx->req, bserrno);
        delete ctx;
        return;
    }
    ctx->blob_id = blobid;
    spdk_bs_open_blob(g_engine.bs, blobid, create_open_cb, ctx);
}

void blob_open_done_cb(void *arg, struct spdk_blob *blob, int bserrno)
{
    auto *ctx = static_cast<open_ctx *>(arg);
    struct tarn_req *req = ctx->req;
    delete ctx;
    if (bserrno != 0) {
        SPDK_ERRLOG("blob_open failed: %d\n", bserrno);
        fail_chain(req, bserrno);
        return;
    }
    if (!make_handle_and_answer(req, blob, req->blob_id, true)) {
        fail_with_open_blob(req, blob, -ENOMEM);
    }
}

} // namespace

int blob_create(struct tarn_req *req)
{
    return post_md_first_step<create_chain_ctx>(req, do_blob_create, md_hold::chain);
}

int blob_open(struct tarn_req *req)
{
    return post_md_first_step<open_ctx>(req, do_blob_open, md_hold::chain);
}

void do_blob_create(void *arg)
{
    auto *ctx = static_cast<create_chain_ctx *>(arg);
    if (g_engine.bs == nullptr) {
        fail_chain(ctx->req, -EIO);
        delete ctx;
        return;
    }
    /* SPDK's defaults: no clusters and not thin, so the resize allocates at once. */
    struct spdk_blob_opts opts;
    spdk_blob_opts_init(&opts, sizeof(opts));
    spdk_bs_create_blob_ext(g_engine.bs, &opts, create_open_start_cb, ctx);
}

void do_blob_open(void *arg)
{
    auto *ctx = static_cast<open_ctx *>(arg);
    if (g_engine.bs == nullptr) {
        fail_chain(ctx->req, -EIO);
        delete ctx;
        return;
    }
    struct spdk_blob_open_opts opts;
    spdk_blob_open_opts_init(&opts, sizeof(opts));
    spdk_bs_open_blob_ext(g_engine.bs, ctx->req->blob_id, &opts, blob_open_done_cb, ctx);
}
