/* Engine state and start-up: the global engine record, the thread pool and io_engine_init,
 * which brings up SPDK's environment, log and threads, the metadata thread (blobstore
 * bring-up, engine_bringup.cpp) and the I/O threads (engine_threads.cpp). */
#include "daemon/spdk_engine.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <time.h>

#include "daemon/engine_startup.h"
#include "spdk/env.h"

struct tarn_spdk_io_engine g_engine;

namespace
{

/* Start-up runs once per process. A call after a failed start returns that start's result
 * again and touches nothing: the threads of the failed attempt are still in place. Main
 * thread only. */
bool g_init_attempted;
int g_init_rc;

int start_spdk_runtime()
{
    struct spdk_env_opts opts;
    spdk_env_opts_init(&opts);
    opts.name = "tarn";
    if (spdk_env_init(&opts) != 0) {
        SPDK_ERRLOG("spdk_env_init failed\n");
        return -1;
    }
    spdk_log_set_print_level(SPDK_LOG_NOTICE);
    spdk_log_set_level(SPDK_LOG_NOTICE);
    spdk_log_open(nullptr);
    if (spdk_thread_lib_init(nullptr, 0) != 0) {
        SPDK_ERRLOG("spdk_thread_lib_init failed\n");
        return -1;
    }
    return 0;
}

/* Allocates the pool and creates every SPDK thread, slot 0 first (it becomes SPDK's
 * application thread, which the configuration loader needs). */
int create_thread_pool(int thread_num)
{
    const int n = thread_num < 2 ? 2 : thread_num;
    g_engine.thread_count = n;
    g_engine.io_thread_count = n - 1;
    g_engine.thread_pool = new (std::nothrow) tarn_io_thread[n]();
    if (g_engine.thread_pool == nullptr) {
        SPDK_ERRLOG("calloc thread_pool failed\n");
        return -ENOMEM;
    }
    for (int slot = 0; slot < n; slot++) {
        char name[32];
        if (slot == 0) {
            snprintf(name, sizeof(name), "md_thread");
        } else {
            snprintf(name, sizeof(name), "io_thread_%d", slot);
        }
        g_engine.thread_pool[slot].thread = spdk_thread_create(name, nullptr);
        if (g_engine.thread_pool[slot].thread == nullptr) {
            SPDK_ERRLOG("spdk_thread_create[%d] failed\n", slot);
            return -ENOMEM;
        }
    }
    return 0;
}

void bootstrap_ctx_init(struct thread_bootstrap_ctx *ctx, int idx)
{
    ctx->idx = idx;
    ctx->done = false;
    ctx->rc = 0;
    pthread_mutex_init(&ctx->mu, nullptr);
    pthread_cond_init(&ctx->cv, nullptr);
}

void bootstrap_ctx_destroy(struct thread_bootstrap_ctx *ctx)
{
    pthread_cond_destroy(&ctx->cv);
    pthread_mutex_destroy(&ctx->mu);
}

/* Runs the metadata thread's bring-up and waits for its report. */
int start_md_thread(const char *json_file)
{
    struct thread_bootstrap_ctx ctx = {};
    bootstrap_ctx_init(&ctx, 0);
    ctx.bdev_name = g_engine.bdev_name;
    ctx.json_file = json_file;

    pthread_t tid;
    if (pthread_create(&tid, nullptr, md_poller_fn, &ctx) != 0) {
        SPDK_ERRLOG("pthread_create md_thread failed\n");
        bootstrap_ctx_destroy(&ctx);
        return -1;
    }
    pthread_detach(tid);
    g_engine.thread_pool[0].tid = tid;

    const int rc = engine_thread_wait(&ctx);
    if (rc != 0) {
        SPDK_ERRLOG("md init failed: %d\n", rc);
    }
    return rc;
}

/* Waits for the first `started` I/O records in slot order; logs the first failure once and
 * returns it. */
int wait_io_threads(struct thread_bootstrap_ctx *records, int started, bool log_failure)
{
    int first_rc = 0;
    for (int k = 0; k < started; k++) {
        const int rc = engine_thread_wait(&records[k]);
        if (rc != 0 && first_rc == 0) {
            first_rc = rc;
            if (log_failure) {
                SPDK_ERRLOG("io_thread[%d] init failed: %d\n", records[k].idx, rc);
            }
        }
    }
    return first_rc;
}

/* Starts every I/O thread before waiting for any, then waits for all of them. */
int start_io_threads()
{
    const int io_count = g_engine.io_thread_count;
    auto *records = new (std::nothrow) thread_bootstrap_ctx[io_count]();
    if (records == nullptr) {
        return -ENOMEM;
    }
    for (int k = 0; k < io_count; k++) {
        const int slot = k + 1;
        bootstrap_ctx_init(&records[k], slot);
        pthread_t tid;
        if (pthread_create(&tid, nullptr, io_poller_fn, &records[k]) != 0) {
            SPDK_ERRLOG("pthread_create io_thread[%d] failed\n", slot);
            bootstrap_ctx_destroy(&records[k]);
            wait_io_threads(records, k, false);
            delete[] records;
            return -1;
        }
        pthread_detach(tid);
        g_engine.thread_pool[slot].tid = tid;
    }
    const int rc = wait_io_threads(records, io_count, true);
    delete[] records;
    return rc;
}

/* Keeps the engine's own copy of the bdev name, which the reset needs after start-up. */
int keep_bdev_name(const char *bdev_name)
{
    if (g_engine.bdev_name != nullptr) {
        return 0;
    }
    g_engine.bdev_name = strdup(bdev_name);
    if (g_engine.bdev_name == nullptr) {
        SPDK_ERRLOG("io_engine_init: no memory for the bdev name\n");
        return -ENOMEM;
    }
    return 0;
}

int run_startup(const char *bdev_name, const char *json_file, int thread_num)
{
    if (bdev_name == nullptr) {
        SPDK_ERRLOG("io_engine_init: no bdev name given\n");
        return -EINVAL;
    }
    int rc = start_spdk_runtime();
    if (rc == 0) {
        rc = create_thread_pool(thread_num);
    }
    if (rc == 0) {
        rc = keep_bdev_name(bdev_name);
    }
    if (rc == 0) {
        rc = start_md_thread(json_file);
    }
    if (rc == 0) {
        rc = start_io_threads();
    }
    return rc;
}

} // namespace

int io_engine_init(const char *bdev_name, const char *json_file, int thread_num)
{
    if (g_engine.started.load(std::memory_order_acquire)) {
        return 0;
    }
    if (g_init_attempted) {
        SPDK_ERRLOG("io_engine_init: the engine failed to start earlier (%d) and cannot be "
                    "started again in this process\n",
                    g_init_rc);
        return g_init_rc;
    }
    g_init_attempted = true;

    const int rc = run_startup(bdev_name, json_file, thread_num);
    if (rc != 0) {
        g_init_rc = rc;
        return rc;
    }
    g_engine.handle_cache = nullptr;
    pthread_mutex_init(&g_engine.cache_mu, nullptr);
    SPDK_NOTICELOG("io_engine_init done: %d threads (%d io)\n", g_engine.thread_count,
                   g_engine.io_thread_count);
    g_engine.started.store(true, std::memory_order_release);
    return 0;
}

bool io_engine_ready()
{
    return g_engine.started.load(std::memory_order_acquire);
}

struct tarn_io_thread *get_md_thread()
{
    return &g_engine.thread_pool[0];
}

uint64_t now_mono_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}
