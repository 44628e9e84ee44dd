/* The engine's operations: each takes one request that dispatch resolved, runs it as a chain of
 * SPDK messages and completions on the metadata thread or an I/O thread, and answers it once.
 *
 * Every entry runs on the main thread, takes ownership of `req` and returns 0 when the request
 * was handed on (its answer follows from the thread that ends the chain), or a negative errno
 * after it has already answered the request with that status and freed it. The `do_` steps are
 * SPDK message functions run on the thread named beside them; their argument is the chain's
 * context record. */
#ifndef TARN_DAEMON_ENGINE_OPS_H
#define TARN_DAEMON_ENGINE_OPS_H

#include <cerrno>
#include <cstdint>
#include <new>

#include "daemon/spdk_engine.h"
#include "proto/ipc_proto.h"

/* ---- Create and open (engine_blob_ops.cpp; steps on the metadata thread) --------------- */

int blob_create(struct tarn_req *req);
int blob_open(struct tarn_req *req);
void do_blob_create(void *ctx);
void do_blob_open(void *ctx);

/* ---- Resize, sync, close, delete (engine_blob_md.cpp; steps on the metadata thread) ---- */

int blob_resize(struct tarn_req *req);
int blob_sync_md(struct tarn_req *req);
/* Drops one reference; with the last one the blob close is started once every request in
 * flight through the handle has been answered (engine_handle_hold.cpp). */
int blob_close(struct tarn_req *req);
int blob_delete(struct tarn_req *req);
void do_blob_resize(void *ctx);
void do_blob_sync_md(void *ctx);
void do_blob_close(void *ctx);
void do_blob_delete(void *ctx);

/* The context of a last-reference close, parked in the handle's `deferred_close` until the
 * handle's last hold is released. */
struct close_ctx {
    struct tarn_req *req;
    struct tarn_blob_handle *handle;
};

/* ---- Reads and writes (engine_io.cpp; steps on the picked I/O thread) ------------------ */

int blob_read(struct tarn_req *req);
int blob_write(struct tarn_req *req);
void do_blob_read(void *ctx);
void do_blob_write(void *ctx);
/* Metadata thread: grows the blob for a write that asked for it (write_flags bit 0). */
void do_write_autogrow_resize(void *ctx);

/* Next I/O slot in round-robin order (slots 1..io_thread_count); null without I/O threads.
 * Advances the counter on every call. Any thread. */
struct tarn_io_thread *pick_io_thread();

/* ---- Blobstore reset (engine_reset.cpp; steps on the metadata thread) ------------------ */

int blobstore_reset(struct tarn_req *req);
void do_blobstore_reset(void *ctx);

/* CREATE, OPEN and DELETE chains under way: counted from their entry (main thread) until the
 * chain has nothing of the store left in hand. A reset is refused while any is counted. */
void md_chain_begin();
void md_chain_end();

/* ---- Posting a metadata request's first step --------------------------------------------- */

/* What a metadata request holds from its entry until it is answered: the chain count (CREATE,
 * OPEN, DELETE), its handle (RESIZE, SYNC_MD; handle_op_begin) or nothing (RESET). */
enum class md_hold { chain, handle, none };

/* Answers a request refused before its first step ran; returns `status`. */
using md_refusal_fn = int (*)(struct tarn_req *req, int status);
int refuse_md_request(struct tarn_req *req, int status);

/* Main thread: makes the chain's context (a `Ctx` with `req` set, and `handle` from the
 * request when `Ctx` has one), takes `hold` and posts `first_step` with the context to the
 * metadata thread. A request of a handle without one is refused -EINVAL. Without memory, or
 * when the message cannot be queued, the context is freed, the hold given back and `refuse`
 * answers; returns 0 or that status. The chain count is given back before the answer (a RESET
 * sent after it is not refused for it), a handle's hold after it (its release may start the
 * parked close). */
template <typename Ctx>
int post_md_first_step(struct tarn_req *req, spdk_msg_fn first_step, md_hold hold,
                       md_refusal_fn refuse = refuse_md_request);

/* ---- A handle's hold across requests (engine_handle_hold.cpp) -------------------------- */

/* A handle carries one hold while it has references, plus one per request in flight through
 * it (`inflight_ops`). A new handle starts with the reference hold. */
constexpr uint32_t handle_ref_hold = 1;

/* Main thread, while the handle has references: one more request in flight. */
void handle_op_begin(struct tarn_blob_handle *handle);

/* Any thread, after the request's answer has been queued and nothing of the handle is used
 * any more: the request is no longer in flight. Releasing the last hold starts the parked
 * close. */
void handle_op_end(struct tarn_blob_handle *handle);

/* Main thread, the CLOSE that took the last reference: parks `ctx` and releases the
 * reference hold. Returns 0, or the status of a close message that could not be queued
 * (the CLOSE has then been answered with it and the handle is stranded). */
int handle_release_ref_hold(struct tarn_blob_handle *handle, struct close_ctx *ctx);

template <typename Ctx>
int post_md_first_step(struct tarn_req *req, spdk_msg_fn first_step, md_hold hold,
                       md_refusal_fn refuse)
{
    struct tarn_blob_handle *handle = hold == md_hold::handle ? req->handle : nullptr;
    if (hold == md_hold::handle && handle == nullptr) {
        return refuse(req, -EINVAL);
    }
    auto *ctx = new (std::nothrow) Ctx();
    if (ctx == nullptr) {
        return refuse(req, -ENOMEM);
    }
    ctx->req = req;
    if constexpr (requires { ctx->handle; }) {
        ctx->handle = handle;
    }
    if (hold == md_hold::chain) {
        md_chain_begin();
    } else if (hold == md_hold::handle) {
        handle_op_begin(handle);
    }
    const int rc = engine_send_msg(get_md_thread()->thread, first_step, ctx);
    if (rc == 0) {
        return 0;
    }
    delete ctx;
    if (hold == md_hold::chain) {
        md_chain_end();
    }
    refuse(req, rc);
    if (hold == md_hold::handle) {
        handle_op_end(handle);
    }
    return rc;
}

#endif /* TARN_DAEMON_ENGINE_OPS_H */
