/* The pool's POSIX threads: the start-up hand-over (report and wait), the steady polling
 * loop, and the body of each I/O thread. */
#include <cerrno>
#include <ctime>
#include <unistd.h>

#include "daemon/engine_io_pool.h"
#include "daemon/engine_startup.h"
#include "daemon/engine_wake.h"

void engine_thread_report(struct thread_bootstrap_ctx *ctx, int rc)
{
    pthread_mutex_lock(&ctx->mu);
    ctx->rc = rc;
    ctx->done = true;
    pthread_cond_signal(&ctx->cv);
    pthread_mutex_unlock(&ctx->mu);
}

int engine_thread_wait(struct thread_bootstrap_ctx *ctx)
{
    pthread_mutex_lock(&ctx->mu);
    while (!ctx->done) {
        pthread_cond_wait(&ctx->cv, &ctx->mu);
    }
    const int rc = ctx->rc;
    pthread_mutex_unlock(&ctx->mu);
    pthread_cond_destroy(&ctx->cv);
    pthread_mutex_destroy(&ctx->mu);
    return rc;
}

/* A thread that did work in the last poll_spin_us keeps polling without pause while the
 * engine holds requests (the next step of a chain or a device completion is then taken at
 * once instead of after a sleep, which the kernel stretches well past its 100 us), and, while
 * requests come in less than poll_busy_gap_us apart, through the gap after the engine
 * finished its last one too (a client's next request is then near). Otherwise it sleeps up to
 * poll_sleep_us between polls, and a request sent to it wakes it at once
 * (engine_send_msg). An idle thread thus costs what a plain sleep loop costs, and under light
 * load only the thread that serves a request spins, and only while it does. */
namespace
{

/* Whether a thread with nothing to do right now polls on (see engine_poll_forever). */
bool keep_polling(uint64_t now_us, uint64_t last_busy_us)
{
    if (now_us - last_busy_us >= poll_spin_us) {
        return false;
    }
    if (engine_requests_in_flight()) {
        return true;
    }
    const auto since_finish_us = static_cast<int64_t>(now_us - engine_last_finish_us());
    return engine_request_gap_us() < poll_busy_gap_us &&
           since_finish_us < static_cast<int64_t>(poll_busy_gap_us);
}

/* The pause of an idle thread: longer once it has had nothing to do for a while and the engine
 * holds no request, so that an idle daemon wakes less often. A request's first message ends
 * either pause at once; only messages the blobstore sends between its own threads wait for
 * its end, and while no request is under way there are none. */
useconds_t idle_pause_us(uint64_t now_us, uint64_t last_busy_us)
{
    const bool deep_idle =
        now_us - last_busy_us >= poll_deep_idle_us && !engine_requests_in_flight();
    return deep_idle ? poll_deep_sleep_us : poll_sleep_us;
}

} // namespace

void engine_poll_forever(struct tarn_io_thread *slot)
{
    struct spdk_thread *thread = slot->thread;
    uint64_t last_busy_us = engine_now_us();
    uint64_t decided_until_us = 0; /* polls on without asking again until then */
    for (;;) {
        if (spdk_thread_poll(thread, 0, 0) > 0) {
            last_busy_us = engine_now_us();
            continue;
        }
        /* The engine-wide counts are written for every request: a spinning thread reads them
         * only every poll_recheck_us, not on every empty poll. */
        const uint64_t now_us = engine_now_us();
        if (now_us < decided_until_us) {
            continue;
        }
        if (keep_polling(now_us, last_busy_us)) {
            decided_until_us = now_us + poll_recheck_us;
            continue;
        }
        if (engine_sleep_between_polls(slot, idle_pause_us(now_us, last_busy_us)) > 0) {
            last_busy_us = engine_now_us();
        }
    }
}

namespace
{

/* The blobstore is ready before any I/O thread starts, so the first read normally finds it;
 * the bound only guards against a start-up that went wrong. */
struct spdk_blob_store *wait_for_blobstore(int slot)
{
    const uint64_t deadline_ms = now_mono_ms() + io_wait_bs_ms;
    struct spdk_blob_store *bs = g_engine.bs;
    while (bs == nullptr) {
        if (now_mono_ms() >= deadline_ms) {
            SPDK_ERRLOG("io_thread[%d]: wait bs timeout\n", slot);
            return nullptr;
        }
        usleep(1000);
        bs = g_engine.bs;
    }
    return bs;
}

} // namespace

void *io_poller_fn(void *arg)
{
    auto *ctx = static_cast<struct thread_bootstrap_ctx *>(arg);
    const int idx = ctx->idx;
    struct tarn_io_thread *slot = &g_engine.thread_pool[idx];
    spdk_set_thread(slot->thread);

    struct spdk_blob_store *bs = wait_for_blobstore(idx);
    if (bs == nullptr) {
        engine_thread_report(ctx, -ETIMEDOUT);
        return nullptr;
    }
    slot->channel = spdk_bs_alloc_io_channel(bs);
    if (slot->channel == nullptr) {
        SPDK_ERRLOG("io_thread[%d]: alloc io_channel failed\n", idx);
        engine_thread_report(ctx, -ENOMEM);
        return nullptr;
    }
    const int rc = engine_io_pool_create(slot);
    if (rc != 0) {
        SPDK_ERRLOG("io_thread[%d]: I/O path set-up failed: %d\n", idx, rc);
        spdk_bs_free_io_channel(slot->channel);
        slot->channel = nullptr;
        engine_thread_report(ctx, rc);
        return nullptr;
    }
    engine_thread_report(ctx, 0);
    slot->ready.store(true, std::memory_order_release);
    engine_poll_forever(slot);
}
