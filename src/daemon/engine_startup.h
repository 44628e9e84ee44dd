/* Internal pieces of the engine's start-up shared by its sources (and reachable from its
 * tests): the thread reports, the bounded wait of the bring-up and its completion records. */
#ifndef TARN_DAEMON_ENGINE_STARTUP_H
#define TARN_DAEMON_ENGINE_STARTUP_H

#include "daemon/spdk_engine.h"

/* Completion of the JSON configuration load; written by json_app_load_done. */
struct json_load_ctx {
    bool done;
    int32_t rc;
};

/* Completion of spdk_bs_load / spdk_bs_init; written by bs_init_cb. A record whose wait gave
 * up is marked `abandoned`: its late completion is recognised and its store never adopted. */
struct bs_init_ctx {
    bool done;
    int32_t rc;
    struct spdk_blob_store *bs;
    bool abandoned;
};

/* A started thread's report: stores rc, sets done and signals, under the record's mutex.
 * The thread must not touch the record afterwards. */
void engine_thread_report(struct thread_bootstrap_ctx *ctx, int rc);

/* Waits for a report: until done is set, then destroys the record's mutex and condition
 * variable and returns its rc. */
int engine_thread_wait(struct thread_bootstrap_ctx *ctx);

/* Polls `thread` for the rest of the process: without pause while it has work in flight,
 * otherwise every poll_sleep_us or when a request comes in. */
[[noreturn]] void engine_poll_forever(struct tarn_io_thread *slot);

/* Polls `thread` without pause until *done_ptr is set or bringup_wait_ms pass. Returns
 * 0, *rc_ptr when non-zero (ERROR "%s failed: %d"), or -ETIMEDOUT (ERROR "%s timeout"). */
int wait_done_init(bool *done_ptr, int32_t *rc_ptr, struct spdk_thread *thread, const char *op);

void json_app_load_done(int rc, void *arg);
void bs_init_cb(void *arg, struct spdk_blob_store *bs, int bserrno);
void tarn_spdk_bdev_event_cb(enum spdk_bdev_event_type type, struct spdk_bdev *bdev,
                             void *event_ctx);

/* Bring-up steps, on the metadata thread. */
int load_json_config(struct spdk_thread *thread, const char *json_file);
int open_bdev_and_init_bs(const char *bdev_name, struct spdk_thread *thread);

#endif /* TARN_DAEMON_ENGINE_STARTUP_H */
