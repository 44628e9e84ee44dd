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

#include <cstdint>

#include "daemon/spdk_engine.h"

struct tarn_req;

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

/* ---- A handle's hold across requests (engine_handle_hold.cpp) -------------------------- */

/* A handle carries one hold while it has references, plus one per request in flight through
 * it (`inflight_ops`). A new handle starts with the reference hold. */
constexpr uint32_t TARN_HANDLE_REF_HOLD = 1;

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

#endif /* TARN_DAEMON_ENGINE_OPS_H */
