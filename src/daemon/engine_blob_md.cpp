/* RESIZE, SYNC_MD, CLOSE and DELETE: an entry on the main thread, one blobstore call on the
 * metadata thread, and its completion there, which answers with the blobstore's status.
 * RESIZE and SYNC_MD hold their handle (handle_op_begin) until they are answered, so the
 * handle's last close waits for them. */
#include <cerrno>
#include <cstdlib>
#include <new>

#include "common/utils.h"
#include "daemon/engine_ops.h"
#include "proto/ipc_proto.h"
#include "spdk/env.h"

struct resize_ctx {
    struct tarn_req *req;
    struct tarn_blob_handle *handle; /* borrowed; held until the answer */
    uint64_t new_size;               /* bytes, from the request's size_hint */
};

struct sync_ctx {
    struct tarn_req *req;
    struct tarn_blob_handle *handle; /* borrowed; held until the answer */
};

struct delete_ctx {
    struct tarn_req *req;
};

namespace
{

/* Answers with `status` as the whole response, as the blobstore delivered it; without memory
 * for the record, -ENOMEM through push_err_resp. */
void answer_status(struct tarn_req *req, int status)
{
    struct tarn_resp *resp = engine_resp_alloc(req, status);
    if (resp == nullptr) {
        push_err_resp(req, -ENOMEM);
        return;
    }
    engine_req_free(req);
    engine_resp_push(resp);
}

/* Posts a handle's request to the metadata thread, holding the handle until it is answered. */
template <typename Ctx>
int post_handle_step(struct tarn_req *req, spdk_msg_fn step)
{
    struct tarn_blob_handle *handle = req->handle;
    if (handle == nullptr) {
        push_err_resp(req, -EINVAL);
        return -EINVAL;
    }
    auto *ctx = new (std::nothrow) Ctx();
    if (ctx == nullptr) {
        push_err_resp(req, -ENOMEM);
        return -ENOMEM;
    }
    ctx->req = req;
    ctx->handle = handle;
    if constexpr (requires { ctx->new_size; }) {
        ctx->new_size = req->size_hint;
    }
    handle_op_begin(handle);
    const int rc = engine_send_msg(get_md_thread()->thread, step, ctx);
    if (rc != 0) {
        delete ctx;
        push_err_resp(req, rc);
        handle_op_end(handle);
    }
    return rc;
}

template <typename Ctx>
void finish_handle_step(Ctx *ctx, int status, bool status_is_blobstores)
{
    struct tarn_blob_handle *handle = ctx->handle;
    if (status_is_blobstores) {
        answer_status(ctx->req, status);
    } else {
        push_err_resp(ctx->req, status);
    }
    delete ctx;
    handle_op_end(handle);
}

void blob_resize_done_cb(void *arg, int bserrno)
{
    finish_handle_step(static_cast<resize_ctx *>(arg), bserrno, true);
}

void blob_sync_md_done_cb(void *arg, int bserrno)
{
    finish_handle_step(static_cast<sync_ctx *>(arg), bserrno, true);
}

/* A successful close releases the handle: out of the table first, so a reset sent after the
 * answer finds the table empty. A failed close strands it (count 0, blob open). */
void blob_close_done_cb(void *arg, int bserrno)
{
    auto *ctx = static_cast<close_ctx *>(arg);
    if (bserrno == 0) {
        struct tarn_blob_handle *handle = ctx->handle;
        engine_cache_remove(reinterpret_cast<tarn_handle_id_t>(handle));
        spdk_dma_free(handle->dma_buf);
        delete handle;
    }
    answer_status(ctx->req, bserrno);
    delete ctx;
}

void blob_delete_done_cb(void *arg, int bserrno)
{
    auto *ctx = static_cast<delete_ctx *>(arg);
    struct tarn_req *req = ctx->req;
    delete ctx;
    md_chain_end(); /* before the answer, so a RESET sent after it is not refused for it */
    answer_status(req, bserrno);
}

/* CLOSE that leaves references: answered here, on the main thread. */
int answer_close_now(struct tarn_req *req)
{
    struct tarn_resp *resp = engine_resp_alloc(req, 0);
    if (resp == nullptr) {
        push_err_resp(req, -ENOMEM);
        return -ENOMEM;
    }
    engine_req_free(req);
    engine_resp_push(resp);
    return 0;
}

} // namespace

int blob_resize(struct tarn_req *req)
{
    return post_handle_step<resize_ctx>(req, do_blob_resize);
}

int blob_sync_md(struct tarn_req *req)
{
    return post_handle_step<sync_ctx>(req, do_blob_sync_md);
}

int blob_close(struct tarn_req *req)
{
    struct tarn_blob_handle *handle = req->handle;
    if (handle == nullptr) {
        push_err_resp(req, -EINVAL);
        return -EINVAL;
    }
    uint32_t count = handle->ref_count.load(std::memory_order_seq_cst);
    do {
        if (count == 0) {
            push_err_resp(req, -EINVAL);
            return -EINVAL;
        }
    } while (!handle->ref_count.compare_exchange_weak(count, count - 1, std::memory_order_seq_cst));
    if (count >= 2) {
        return answer_close_now(req);
    }
    /* The last reference: without a context the handle stays stranded (its reference hold is
     * kept, so no close can start later either). */
    auto *ctx = new (std::nothrow) close_ctx();
    if (ctx == nullptr) {
        push_err_resp(req, -ENOMEM);
        return -ENOMEM;
    }
    ctx->req = req;
    ctx->handle = handle;
    return handle_release_ref_hold(handle, ctx);
}

int blob_delete(struct tarn_req *req)
{
    auto *ctx = new (std::nothrow) delete_ctx();
    if (ctx == nullptr) {
        push_err_resp(req, -ENOMEM);
        return -ENOMEM;
    }
    ctx->req = req;
    md_chain_begin();
    const int rc = engine_send_msg(get_md_thread()->thread, do_blob_delete, ctx);
    if (rc != 0) {
        delete ctx;
        md_chain_end();
        push_err_resp(req, rc);
    }
    return rc;
}

void do_blob_resize(void *arg)
{
    auto *ctx = static_cast<resize_ctx *>(arg);
    /* Whole clusters that hold the new size: 0 bytes give 0 clusters. */
    uint64_t clusters = 0;
    const int rc = tarn_calc_ceil_units(ctx->new_size, g_engine.cluster_size, &clusters);
    if (rc != 0) {
        finish_handle_step(ctx, rc, false);
        return;
    }
    spdk_blob_resize(ctx->handle->blob, clusters, blob_resize_done_cb, ctx);
}

void do_blob_sync_md(void *arg)
{
    auto *ctx = static_cast<sync_ctx *>(arg);
    spdk_blob_sync_md(ctx->handle->blob, blob_sync_md_done_cb, ctx);
}

void do_blob_close(void *arg)
{
    auto *ctx = static_cast<close_ctx *>(arg);
    spdk_blob_close(ctx->handle->blob, blob_close_done_cb, ctx);
}

void do_blob_delete(void *arg)
{
    auto *ctx = static_cast<delete_ctx *>(arg);
    if (g_engine.bs == nullptr) {
        struct tarn_req *req = ctx->req;
        delete ctx;
        md_chain_end();
        push_err_resp(req, -EIO);
        return;
    }
    spdk_bs_delete_blob(g_engine.bs, ctx->req->blob_id, blob_delete_done_cb, ctx);
}
