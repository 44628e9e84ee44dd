/* The storage engine's shared state and internal interfaces.
 *
 * One global engine record (`g_engine`), a fixed pool of SPDK threads each polled by its own
 * POSIX thread (slot 0: the metadata thread "md_thread"; slots 1..n-1: the I/O threads), the
 * table of open handles, and the helpers every engine source uses to answer requests.
 * Only the layer's public spdk headers are used here. */
#ifndef TARN_DAEMON_SPDK_ENGINE_H
#define TARN_DAEMON_SPDK_ENGINE_H

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include <uthash.h>

#include "spdk/bdev.h"
#include "spdk/blob.h"
#include "spdk/blob_bdev.h"
#include "spdk/log.h"
#include "spdk/thread.h"

struct tarn_req;
struct tarn_resp;
struct close_ctx;
struct engine_io_pool;

/* The largest span of I/O units one READ or WRITE may touch: the size of the I/O threads'
 * large staging buffers (engine_io_pool.h). */
constexpr uint64_t dma_buf_bytes = 1048576;

/* Bounds of the start-up waits, in milliseconds of the monotonic clock. */
constexpr uint64_t bringup_wait_ms = 5000;     /* each bring-up step on the metadata thread */
constexpr uint64_t io_wait_bs_ms = 50000;      /* an I/O thread's wait for the blobstore */
constexpr useconds_t poll_sleep_us = 100;      /* pause between polls of an idle thread */
constexpr uint64_t poll_spin_us = 1000;        /* at most, polling on after the thread's
                                                * last work while requests are in flight */
constexpr uint64_t poll_busy_gap_us = 200;     /* requests closer than this keep the
                                                * threads polling between them */
constexpr uint64_t poll_recheck_us = 10;       /* a polling thread asks whether to go on
                                                * at most this often */
constexpr uint64_t poll_deep_idle_us = 50000;  /* a thread idle this long with no request
                                                * in the engine ... */
constexpr useconds_t poll_deep_sleep_us = 250; /* ... pauses this long between polls */

/* ---- Thread pool ---------------------------------------------------------------------- */

/* One slot of the pool. */
struct tarn_io_thread {
    struct spdk_thread *thread;      /* created by start-up; polled only by this slot's tid */
    struct spdk_io_channel *channel; /* I/O slots: blobstore channel, written on the slot's own
                                      * thread before `ready`; null in slot 0 */
    pthread_t tid;                   /* detached POSIX thread polling `thread`; read by nobody */
    std::atomic<bool> ready;         /* stored (release) after `channel`; load (acquire) before
                                      * using `channel` from another thread */
    struct engine_io_pool *io_pool;  /* I/O slots: staging buffers (engine_io_pool.h), made
                                      * by the slot's thread before `ready` and touched only
                                      * on it; null in slot 0 */
    std::atomic<bool> asleep;        /* set by the slot's thread while it sleeps between polls */
    std::atomic<uint32_t> wake_seq;  /* futex word of that sleep; bumped to wake it */
};

/* Hand-over between start-up and one POSIX thread it starts. The thread touches the record
 * only up to and including its report (engine_thread_report). */
struct thread_bootstrap_ctx {
    int32_t idx;           /* pool slot served */
    const char *bdev_name; /* borrowed; metadata thread only, else null */
    const char *json_file; /* borrowed; metadata thread only, may be null (build-time default) */
    pthread_mutex_t mu;    /* guards done and rc */
    pthread_cond_t cv;     /* signalled by the report */
    bool done;
    int32_t rc; /* 0 or a negative errno */
};

/* ---- Handles and the handle table ----------------------------------------------------- */

/* A handle id is the address of its tarn_blob_handle record; never 0 while the handle lives,
 * and may name a later handle once this one is freed. */
typedef uint64_t tarn_handle_id_t;

/* One open handle. Allocate zeroed and value-initialised, e.g.
 * `new (std::nothrow) tarn_blob_handle()`, and free with delete. `blob_id` and `blob` never
 * change after insertion. */
struct tarn_blob_handle {
    spdk_blob_id blob_id;
    struct spdk_blob *blob;          /* the open blob; this handle owns one open of it */
    std::atomic<uint32_t> ref_count; /* client references; 1 when made; after insertion
                                      * changed only on the main thread */

    /* Requests that resolved this handle and have not been answered yet. Raised on the main
     * thread at dispatch, lowered by the thread that answers; the last close frees the
     * handle only once it is 0. */
    std::atomic<uint32_t> inflight_ops;
    /* A last-reference close held back until inflight_ops reaches 0: written on the main
     * thread by that CLOSE before it releases its hold, taken by the thread whose release
     * brings inflight_ops to 0 (engine_handle_hold.cpp). */
    struct close_ctx *deferred_close;
};

/* One entry of the handle table; the table owns its entries, not the handles. */
struct tarn_blob_cache_entry {
    tarn_handle_id_t handle_id; /* key: 8 bytes as in memory, uthash's default hash */
    struct tarn_blob_handle *handle;
    UT_hash_handle hh;
};

/* ---- Engine state --------------------------------------------------------------------- */

struct tarn_spdk_io_engine {
    struct spdk_bs_dev *bs_dev; /* device object the store in use runs on; metadata thread */
    struct spdk_blob_store *bs; /* store in use, null until bring-up succeeds; metadata thread */
    struct tarn_io_thread *thread_pool;         /* thread_count slots; never freed */
    int32_t thread_count;                       /* n */
    int32_t io_thread_count;                    /* n - 1 */
    struct tarn_blob_cache_entry *handle_cache; /* uthash head; null exactly when empty;
                                                 * guarded by cache_mu */
    pthread_mutex_t cache_mu;                   /* guards handle_cache; held only for table work */
    uint64_t io_unit_size;                      /* bytes per I/O unit of bs; 0 without a store */
    uint64_t cluster_size;                      /* bytes per cluster of bs; 0 without a store */

    /* Engine's own copy of the bdev name (the reset opens a new device object on it);
     * written once by start-up before the metadata thread starts, never freed. */
    char *bdev_name;
    /* Set (release) when start-up succeeded completely; no request may reach the engine
     * before. Read with io_engine_ready(). */
    std::atomic<bool> started;
};

extern struct tarn_spdk_io_engine g_engine;

/* Start-up (spdk_engine.cpp). Results as tarn_engine_init's. */
int io_engine_init(const char *bdev_name, const char *json_file, int thread_num);

/* True once io_engine_init has returned 0; any thread. */
bool io_engine_ready();

/* Slot 0 of the pool (the metadata thread); valid only after a successful start. */
struct tarn_io_thread *get_md_thread();

/* Monotonic clock in milliseconds (truncated). */
uint64_t now_mono_ms();

/* Thread bodies; `arg` is the thread's thread_bootstrap_ctx. */
void *md_poller_fn(void *arg);
void *io_poller_fn(void *arg);

/* spdk_thread_send_msg, and wakes the pool thread that polls `thread` when it sleeps between
 * polls. For the messages that start a request's work (engine_wake.cpp). */
int engine_send_msg(struct spdk_thread *thread, spdk_msg_fn fn, void *ctx);

/* True while a blobstore reset is in progress (defined by the reset). */
bool io_engine_reset_in_progress();

/* Handle table (engine_handles.cpp). */
int engine_cache_insert(struct tarn_blob_handle *handle, tarn_handle_id_t *out_id);
struct tarn_blob_handle *engine_cache_lookup(tarn_handle_id_t handle_id);
void engine_cache_remove(tarn_handle_id_t handle_id);
bool engine_handle_cache_empty();
int fill_handle(struct tarn_req *req, const char *op);

/* ---- Answers (engine_resp.cpp) -------------------------------------------------------- */

/* A zeroed response with the request's opcode and conn and `status`; null without memory. It
 * carries its own queue entry (CQ_AllocResp), so only engine_resp_push may queue it. */
struct tarn_resp *engine_resp_alloc(const struct tarn_req *req, int32_t status);

/* Frees the request with its data and add_ref_items. */
void engine_req_free(struct tarn_req *req);

/* Hands a response of engine_resp_alloc to the socket side (g_cq); it neither allocates nor
 * waits. */
void engine_resp_push(struct tarn_resp *resp);

/* Consumes `req` (with data and items) and queues its answer `resp`. */
void engine_answer(struct tarn_req *req, struct tarn_resp *resp);

/* Answers `req` with a negative errno and no body, and consumes `req` (with data and items).
 * Without memory for the response: ERROR "push_err_resp: calloc failed, op_code=%u", the
 * request is freed and nothing is queued. Use through the push_err_resp macro, which records
 * the caller's source position in that line. */
void engine_push_err_resp_at(struct tarn_req *req, int status, const char *file, int line);
#define push_err_resp(req, status) engine_push_err_resp_at((req), (status), __FILE__, __LINE__)

/* Answers `req` with status 0 and no body, and consumes it; ERROR
 * "push_ok_resp: calloc failed, op_code=%u" without memory. */
void push_ok_resp(struct tarn_req *req);

/* The answer that ends a chain with `status` and no body, and consumes `req`. Without memory
 * for it, one more attempt through push_err_resp(req, -ENOMEM); returns 0 or -ENOMEM. */
int engine_answer_status(struct tarn_req *req, int status);

#endif /* TARN_DAEMON_SPDK_ENGINE_H */
