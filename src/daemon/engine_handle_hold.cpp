/* A handle's hold across the requests that resolved it.
 *
 * `inflight_ops` counts one hold for the handle's references (from its making until the CLOSE
 * that takes its last reference) and one per request in flight through it. Holds are only
 * added on the main thread while the reference hold is still there, so once the count has
 * reached 0 it never rises again, and exactly one thread sees it reach 0: that thread starts
 * the blob close that the last CLOSE parked in `deferred_close`. So the handle, its buffer and
 * its open blob outlive every request that resolved it. */
#include "daemon/engine_ops.h"

#include "proto/ipc_proto.h"

namespace
{

/* Sends the parked close to the metadata thread. Without the message the CLOSE is answered
 * with the send's status and the handle stays in the table, stranded with its blob open. */
int start_deferred_close(struct tarn_blob_handle *handle)
{
    struct close_ctx *ctx = handle->deferred_close;
    handle->deferred_close = nullptr;
    const int rc = engine_send_msg(get_md_thread()->thread, do_blob_close, ctx);
    if (rc != 0) {
        push_err_resp(ctx->req, rc);
        delete ctx;
    }
    return rc;
}

/* Releases one hold; the thread that releases the last one starts the close. */
int release_hold(struct tarn_blob_handle *handle)
{
    if (handle->inflight_ops.fetch_sub(1, std::memory_order_seq_cst) != 1) {
        return 0;
    }
    return start_deferred_close(handle);
}

} // namespace

void handle_op_begin(struct tarn_blob_handle *handle)
{
    handle->inflight_ops.fetch_add(1, std::memory_order_seq_cst);
}

void handle_op_end(struct tarn_blob_handle *handle)
{
    (void)release_hold(handle);
}

int handle_release_ref_hold(struct tarn_blob_handle *handle, struct close_ctx *ctx)
{
    /* Written before the release, so the thread whose release reaches 0 sees it. */
    handle->deferred_close = ctx;
    return release_hold(handle);
}
