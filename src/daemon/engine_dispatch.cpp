/* The engine's entry: every decoded request, on the main thread, in arrival order. Refuses
 * what the engine cannot take now, resolves handle ids, settles ADD_REF and ADD_REF_BATCH
 * itself and hands the rest to the operation that carries it out. Never waits for the device
 * and allocates nothing. */
#include <cerrno>

#include "daemon/engine_ops.h"
#include "daemon/engine_wake.h"
#include "daemon/spdk_engine_wrapper.h"
#include "proto/ipc_proto.h"

namespace
{

/* Operations that name a handle: resolve it (answering -EBADF when it names no live handle),
 * then run the operation. */
int with_handle(struct tarn_req *req, const char *op_name, int (*op)(struct tarn_req *))
{
    if (fill_handle(req, op_name) != 0) {
        return -EBADF;
    }
    return op(req);
}

int tarn_add_ref(struct tarn_req *req)
{
    if (req->ref_delta == 0) {
        push_err_resp(req, -EINVAL);
        return -EINVAL;
    }
    if (fill_handle(req, "tarn_add_ref") != 0) {
        return -EBADF;
    }
    /* Modulo 2^32, no overflow test: a sum of exactly 0 strands the handle. */
    req->handle->ref_count.fetch_add(req->ref_delta, std::memory_order_seq_cst);
    push_ok_resp(req);
    return 0;
}

/* Every item with a delta and a live handle is applied; the status is that of the last
 * failing item. */
int tarn_add_ref_batch(struct tarn_req *req)
{
    if (req->add_ref_count == 0 || req->add_ref_items == nullptr) {
        push_err_resp(req, -EINVAL);
        return -EINVAL;
    }
    int status = 0;
    for (uint32_t i = 0; i < req->add_ref_count; ++i) {
        const tarn_add_ref_item &item = req->add_ref_items[i];
        if (item.ref_delta == 0) {
            status = -EINVAL;
            continue;
        }
        struct tarn_blob_handle *handle = engine_cache_lookup(item.handle_id);
        if (handle == nullptr) {
            status = -EBADF;
            continue;
        }
        handle->ref_count.fetch_add(item.ref_delta, std::memory_order_seq_cst);
    }
    if (status != 0) {
        push_err_resp(req, status);
        return status;
    }
    push_ok_resp(req);
    return 0;
}

} // namespace

namespace
{

int dispatch_counted(struct tarn_req *req)
{
    if (!io_engine_ready()) {
        /* Start-up failed or never ran: there are no threads to send anything to. */
        if (!tarn_opcode_valid(req->opcode)) {
            return -1;
        }
        push_err_resp(req, -EIO);
        return -EIO;
    }
    if (req->opcode == TARN_OP_RESET_BLOBSTORE) {
        return blobstore_reset(req); /* before the gate: a second reset is -EALREADY */
    }
    if (io_engine_reset_in_progress()) {
        push_err_resp(req, -EBUSY);
        return -EBUSY;
    }
    switch (req->opcode) {
    case TARN_OP_CREATE:
        return blob_create(req);
    case TARN_OP_OPEN:
        return blob_open(req);
    case TARN_OP_READ:
        return with_handle(req, "tarn_read", blob_read);
    case TARN_OP_WRITE:
        return with_handle(req, "tarn_write", blob_write);
    case TARN_OP_RESIZE:
        return with_handle(req, "tarn_resize", blob_resize);
    case TARN_OP_SYNC_MD:
        return with_handle(req, "tarn_sync_md", blob_sync_md);
    case TARN_OP_CLOSE:
        return with_handle(req, "tarn_close", blob_close);
    case TARN_OP_DELETE:
        return blob_delete(req);
    case TARN_OP_ADD_REF:
        return tarn_add_ref(req);
    case TARN_OP_ADD_REF_BATCH:
        return tarn_add_ref_batch(req);
    default:
        return -1; /* not a request: nothing answered, nothing freed */
    }
}

} // namespace

int dispatch_to_worker(struct tarn_req *req)
{
    const int rc = dispatch_counted(req);
    /* engine_req_free counts it out; a result of -1 leaves the request the caller's. */
    if (rc != -1) {
        engine_request_started();
    }
    return rc;
}
