/* Every public header of the layer compiles as C, and a C caller links and runs against it. */
#include "spdk/bdev.h"
#include "spdk/blob.h"
#include "spdk/blob_bdev.h"
#include "spdk/env.h"
#include "spdk/init.h"
#include "spdk/log.h"
#include "spdk/stdinc.h"
#include "spdk/string.h"
#include "spdk/thread.h"

/* Walks a C program through environment start, one message on one thread, an aligned allocation
   and an orderly shutdown, with g_ran counting the messages run. */
static int g_ran;

static void count_msg(void *ctx)
{
    (void)ctx;
    g_ran++;
}

int main(void)
{
    struct spdk_env_opts opts;
    spdk_env_opts_init(&opts);
    opts.name = "c_headers_test";
    /* Each check returns its own number, so the exit status tells which step failed. */
    if (spdk_env_init(&opts) != 0) {
        return 1;
    }
    spdk_log_set_print_level(SPDK_LOG_ERROR);
    if (spdk_thread_lib_init(NULL, 0) != 0) {
        return 2;
    }
    struct spdk_thread *thread = spdk_thread_create("c_thread", NULL);
    if (thread == NULL || spdk_thread_get_app_thread() != thread) {
        return 3;
    }
    if (spdk_thread_send_msg(thread, count_msg, NULL) != 0) {
        return 4;
    }
    /* Sending only queues the message; this poll runs it. */
    spdk_thread_poll(thread, 0, 0);
    if (g_ran != 1) {
        return 5;
    }
    void *buf = spdk_dma_zmalloc(4096, 4096, NULL);
    if (buf == NULL || ((uintptr_t)buf & 4095) != 0) {
        return 6;
    }
    spdk_dma_free(buf);
    if (spdk_strerror(-ENOSPC) == NULL) {
        return 7;
    }
    spdk_thread_exit(thread);
    /* The exit is completed by a poll, and the thread must have exited before it is destroyed. */
    spdk_thread_poll(thread, 0, 0);
    if (!spdk_thread_is_exited(thread)) {
        return 8;
    }
    spdk_thread_destroy(thread);
    spdk_thread_lib_fini();
    spdk_env_fini();
    return 0;
}
