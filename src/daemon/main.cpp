/* The daemon's entry: configuration from the environment, the completion queue, the storage
 * engine, then the socket reactor on the main thread for the life of the process. */
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/intake.h"
#include "daemon/ipc_cq.h"
#include "daemon/ipc_reactor.h"
#include "daemon/spdk_engine.h"
#include "daemon/spdk_engine_wrapper.h"

#ifndef TARN_DEFAULT_JSON_CONFIG
#error "TARN_DEFAULT_JSON_CONFIG (absolute path of src/tarnnvme.json) must be defined"
#endif

namespace
{

constexpr const char *default_bdev_name = "Nvme0n1";
constexpr const char *daemon_socket_path = "/tmp/tarn.sock";
constexpr int engine_threads = 4; /* the metadata thread and three I/O threads */
constexpr int listen_backlog = 128;
constexpr int reactor_max_events = 64;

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

/* The cause of a failed engine start and what to do about it, for the closing line. Checks
 * the configuration file itself, since its loader reports a missing and a malformed file
 * alike (-EINVAL). */
struct failure_advice {
    const char *cause;
    const char *fix;
};

failure_advice engine_failure_advice(int rc, const char *json_file)
{
    struct stat st;
    if (stat(json_file, &st) != 0) {
        return {"the configuration file does not exist or cannot be reached",
                "set SPDK_JSON_CONFIG to the path of an SPDK JSON configuration"};
    }
    if (access(json_file, R_OK) != 0) {
        return {"the configuration file cannot be read by this user",
                "give this user read access to it, or point SPDK_JSON_CONFIG at a readable copy"};
    }
    switch (rc) {
    case -EINVAL:
        return {"the configuration was refused (malformed JSON, or an entry that failed; the "
                "lines above say which)",
                "correct the file"};
    case -ENODEV:
        return {"no bdev of that name: the configuration creates other bdevs (listed above) or "
                "none",
                "set SPDK_BDEV_NAME to a bdev that the configuration creates"};
    case -EBUSY:
        return {"the device is in use, most likely by another daemon",
                "stop the daemon that holds it, or point the configuration at another device"};
    case -ETIMEDOUT:
        return {"a start-up step did not finish in time (the lines above name it)",
                "check the device; a slow or hung device delays every step"};
    case -EACCES:
        return {"the device cannot be opened by this user",
                "give this user read and write access to the device or file"};
    case -1:
        return {"the SPDK environment, its thread library or a thread could not be started",
                "see the lines above"};
    default:
        return {"a start-up step failed (the lines above name it)", "see the lines above"};
    }
}

void report_engine_failure(int rc, const char *bdev_name, const char *json_file)
{
    /* -1 stands for a failed SPDK or POSIX start-up step, not for EPERM. */
    const char *reason = rc < -1 ? strerror(-rc) : "start-up step failed";
    failure_advice advice = engine_failure_advice(rc, json_file);
    fprintf(stderr,
            "tarn: storage engine failed to start: status %d (%s) with SPDK_JSON_CONFIG=\"%s\" "
            "and SPDK_BDEV_NAME=\"%s\": %s; to fix: %s\n",
            rc, reason, json_file, bdev_name, advice.cause, advice.fix);
}

/* Why the listening socket could not be set up, as far as the path shows it. */
void report_listen_failure(const char *path)
{
    struct stat st;
    if (lstat(path, &st) == 0 && st.st_uid != geteuid() && geteuid() != 0) {
        fprintf(stderr,
                "tarn: cannot listen on %s: the file there belongs to uid %u and cannot be "
                "replaced by this user; to fix: remove it as that user or as root (after "
                "stopping a daemon that may still serve it)\n",
                path, static_cast<unsigned>(st.st_uid));
        return;
    }
    fprintf(stderr,
            "tarn: cannot listen on %s: socket set-up failed; to fix: check that its directory "
            "exists and is writable by this user\n",
            path);
}

} // namespace

int main(int argc, char **argv)
{
    /* Settings come only from the environment; an argument such as --help must not start
     * the daemon on the default device. */
    if (argc > 1) {
        fprintf(stderr,
                "usage: %s (no arguments; settings come from the environment variables "
                "SPDK_BDEV_NAME and SPDK_JSON_CONFIG)\n",
                argv[0]);
        return 2;
    }
    /* The connection callbacks flush stdout at the end of each call, so log collectors see
     * every line as soon as its event has been handled (also when the process is killed
     * later) without a write per request line. */
    setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    /* A peer that has gone must fail the send, not end the process. */
    signal(SIGPIPE, SIG_IGN);

    const char *bdev_name = env_or_default("SPDK_BDEV_NAME", default_bdev_name);
    const char *json_file = env_or_default("SPDK_JSON_CONFIG", TARN_DEFAULT_JSON_CONFIG);

    g_cq = CQ_Create();
    if (g_cq == nullptr) {
        fprintf(stderr, "tarn: cannot allocate the completion queue\n");
        exit_start_failure();
    }

    /* No request may reach an engine that did not start, and the socket path is left alone so
     * that a daemon already serving it keeps its clients. */
    int rc = tarn_engine_init(bdev_name, json_file, engine_threads);
    if (rc != 0) {
        report_engine_failure(rc, bdev_name, json_file);
        exit_start_failure();
    }

    /* A daemon that serves the path keeps it: its socket file is not ours to replace. */
    if (tarn_socket_path_served(daemon_socket_path)) {
        fprintf(stderr, "tarn: %s is served by a running daemon; not taking it over\n",
                daemon_socket_path);
        exit_start_failure();
    }

    tarn_reactor_opts opts = {};
    opts.socket_path = daemon_socket_path;
    opts.backlog = listen_backlog;
    opts.max_events = reactor_max_events;
    intake_install_callbacks(&opts);
    opts.on_write = nullptr;
    opts.cb_ctx = &g_engine;

    tarn_reactor *reactor = tarn_reactor_create(&opts);
    if (reactor == nullptr) {
        fprintf(stderr, "tarn: cannot listen on %s: out of memory\n", daemon_socket_path);
        exit_start_failure();
    }
    if (reactor->listen_fd < 0) {
        report_listen_failure(daemon_socket_path);
        exit_start_failure();
    }
    printf("tarn: serving %s (bdev %s)\n", daemon_socket_path, bdev_name);
    fflush(stdout);

    tarn_reactor_run(reactor);

    if (g_cq != nullptr) {
        CQ_Destroy(g_cq);
    }
    return 0;
}
