/* The daemon's entry: configuration from the environment, the completion queue, the storage
 * engine, then the socket reactor on the main thread for the life of the process. */
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "daemon/intake.h"
#include "daemon/ipc_cq.h"
#include "daemon/ipc_reactor.h"
#include "daemon/spdk_engine.h"
#include "daemon/spdk_engine_wrapper.h"

#ifndef TARN_DEFAULT_SPDK_JSON_CONFIG
#error "TARN_DEFAULT_SPDK_JSON_CONFIG (absolute path of src/tarnnvme.json) must be defined"
#endif

namespace
{

constexpr const char *kDefaultBdevName = "Nvme0n1";
constexpr const char *kSocketPath = "/tmp/tarn.sock";
constexpr int kEngineThreads = 4; /* the metadata thread and three I/O threads */
constexpr int kListenBacklog = 128;
constexpr int kMaxEvents = 64;

/* A variable set to the empty string counts as set. */
const char *env_or_default(const char *name, const char *fallback)
{
    const char *value = getenv(name);
    return value != nullptr ? value : fallback;
}

/* Ends the process after a start-up failure. The engine's threads may already be polling, so
 * the process leaves with _exit: running static destructors under them is not safe. */
[[noreturn]] void exit_start_failure()
{
    fflush(stdout);
    fflush(stderr);
    _exit(EXIT_FAILURE);
}

/* What the operator can look at first for the usual statuses of a failed start. */
const char *engine_failure_hint(int rc)
{
    switch (rc) {
    case -EBUSY:
        return " (is another daemon using the device?)";
    case -ENODEV:
        return " (no bdev of that name)";
    case -EINVAL:
        return " (missing, unreadable or invalid file, or an entry that failed)";
    case -ETIMEDOUT:
        return " (a start-up step did not finish in time)";
    default:
        return "";
    }
}

void report_engine_failure(int rc, const char *bdev_name, const char *json_file)
{
    /* -1 stands for a failed SPDK or POSIX start-up step, not for EPERM. */
    const char *reason = rc < -1 ? strerror(-rc) : "SPDK environment, thread library or thread";
    fprintf(stderr,
            "tarn: storage engine failed to start: status %d (%s); check the SPDK JSON config "
            "SPDK_JSON_CONFIG=\"%s\" and that it creates the bdev SPDK_BDEV_NAME=\"%s\"%s\n",
            rc, reason, json_file, bdev_name, engine_failure_hint(rc));
}

} // namespace

int main()
{
    /* The connection callbacks flush stdout at the end of each call, so log collectors see
     * every line as soon as its event has been handled (also when the process is killed
     * later) without a write per request line. */
    setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    /* A peer that has gone must fail the send, not end the process. */
    signal(SIGPIPE, SIG_IGN);

    const char *bdev_name = env_or_default("SPDK_BDEV_NAME", kDefaultBdevName);
    const char *json_file = env_or_default("SPDK_JSON_CONFIG", TARN_DEFAULT_SPDK_JSON_CONFIG);

    g_cq = CQ_Create();
    if (g_cq == nullptr) {
        fprintf(stderr, "tarn: cannot allocate the completion queue\n");
        exit_start_failure();
    }

    /* No request may reach an engine that did not start, and the socket path is left alone so
     * that a daemon already serving it keeps its clients. */
    int rc = tarn_engine_init(bdev_name, json_file, kEngineThreads);
    if (rc != 0) {
        report_engine_failure(rc, bdev_name, json_file);
        exit_start_failure();
    }

    /* A daemon that serves the path keeps it: its socket file is not ours to replace. */
    if (tarn_socket_path_served(kSocketPath)) {
        fprintf(stderr, "tarn: %s is served by a running daemon; not taking it over\n",
                kSocketPath);
        exit_start_failure();
    }

    tarn_reactor_opts opts = {};
    opts.socket_path = kSocketPath;
    opts.backlog = kListenBacklog;
    opts.max_events = kMaxEvents;
    intake_install_callbacks(&opts);
    opts.on_write = nullptr;
    opts.cb_ctx = &g_engine;

    tarn_reactor *reactor = tarn_reactor_create(&opts);
    if (reactor == nullptr || reactor->listen_fd < 0) {
        fprintf(stderr, "tarn: cannot listen on %s: %s\n", kSocketPath,
                reactor == nullptr ? "out of memory" : "socket set-up failed");
        exit_start_failure();
    }
    printf("tarn: serving %s (bdev %s)\n", kSocketPath, bdev_name);
    fflush(stdout);

    tarn_reactor_run(reactor);

    if (g_cq != nullptr) {
        CQ_Destroy(g_cq);
    }
    return 0;
}
