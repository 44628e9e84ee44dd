/* tarn_loadgen: drives a server over its Unix socket with a number of connections, each keeping
 * a number of requests in flight, and reports throughput, latency percentiles and errors. Every
 * answer is checked (status, lengths, read content); errors are never counted as operations and
 * any error makes the exit status 1. */
#include "bench_options.h"
#include "resp_session.h"
#include "run_stats.h"
#include "tarn_session.h"
#include "worker.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

namespace
{

int check_target_limits(const bench_options *o)
{
    if (o->target != BENCH_TARGET_TARN)
        return 0;
    if (o->size_bytes > tarn_max_request_bytes) {
        fprintf(stderr, "--size: the daemon serves at most 1 MiB per request\n");
        return -EINVAL;
    }
    /* All requests in flight on a connection may sit in the daemon's receive buffer at once. */
    uint64_t in_flight_bytes = static_cast<uint64_t>(o->depth) * (o->size_bytes + 64);
    if (in_flight_bytes >= tarn_rx_buffer_bytes) {
        fprintf(stderr, "--depth x --size must stay below 16 MiB: the daemon closes a connection "
                        "whose unread requests reach its 16 MiB receive buffer\n");
        return -EINVAL;
    }
    return 0;
}

int attach_session(worker *w)
{
    return w->opts->target == BENCH_TARGET_TARN ? tarn_session_attach(w) : resp_session_attach(w);
}

/* Runs the measured phase: releases the workers, waits for the duration, asks them to stop. */
void drive(const bench_options *o, worker_control *control, uint64_t *start_ns)
{
    *start_ns = bench_now_ns();
    control->go.store(true);
    if (o->request_count != 0)
        return; /* the workers stop on their own quota */
    uint64_t end = *start_ns + static_cast<uint64_t>(o->duration_s * 1e9);
    while (bench_now_ns() < end)
        usleep(10000);
    control->drain_deadline_ns = bench_now_ns() + static_cast<uint64_t>(o->drain_timeout_s * 1e9);
    control->stop.store(true);
}

int run(const bench_options *o)
{
    auto *workers = static_cast<worker *>(calloc(static_cast<size_t>(o->conns), sizeof(worker)));
    auto *threads =
        static_cast<pthread_t *>(calloc(static_cast<size_t>(o->conns), sizeof(pthread_t)));
    auto *control = new (std::nothrow) worker_control();
    if (workers == nullptr || threads == nullptr || control == nullptr) {
        fprintf(stderr, "out of memory\n");
        free(workers);
        free(threads);
        delete control;
        return 2;
    }
    /* Timed runs use a wall-clock limit for draining too; count runs get a long one. */
    control->drain_deadline_ns = UINT64_MAX;
    int started = 0;
    for (int i = 0; i < o->conns; i++) {
        worker *w = &workers[i];
        w->opts = o;
        w->control = control;
        w->index = i;
        w->seed = bench_conn_seed(o, i);
        run_stats_init(&w->stats);
        offset_gen_init(&w->offsets, o, w->seed);
        if (o->request_count != 0)
            w->quota_ops = (o->request_count + static_cast<uint64_t>(o->conns) - 1 -
                            static_cast<uint64_t>(i)) /
                           static_cast<uint64_t>(o->conns);
        if (attach_session(w) != 0) {
            fprintf(stderr, "out of memory for connection %d\n", i);
            break;
        }
        if (pthread_create(&threads[i], nullptr, worker_main, w) != 0) {
            w->ops->destroy(w);
            fprintf(stderr, "cannot start connection thread %d\n", i);
            break;
        }
        started++;
    }
    while (control->ready_count.load() < started)
        usleep(1000);
    uint64_t start_ns = 0;
    drive(o, control, &start_ns);
    control->go.store(true);
    run_stats total;
    run_stats_init(&total);
    uint64_t last_ns = start_ns;
    for (int i = 0; i < started; i++) {
        pthread_join(threads[i], nullptr);
        run_stats_merge(&total, &workers[i].stats);
        if (workers[i].last_completion_ns > last_ns)
            last_ns = workers[i].last_completion_ns;
    }
    if (started < o->conns)
        run_stats_error(&total, "connections not started: %d", o->conns - started);
    const char *name = o->target == BENCH_TARGET_TARN ? "tarn" : "resp";
    run_stats_report(&total, o, name, static_cast<double>(last_ns - start_ns) / 1e9);
    bool failed = run_stats_error_total(&total) != 0 || total.ops_ok == 0;
    free(workers);
    free(threads);
    delete control;
    return failed ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    bench_options opts;
    int rc = bench_options_parse(argc, argv, "tarn_loadgen", false, &opts);
    if (rc == 1)
        return 0;
    if (rc != 0 || check_target_limits(&opts) != 0)
        return 2;
    signal(SIGPIPE, SIG_IGN);
    if (opts.probe_only) {
        wire_conn c;
        rc = wire_conn_open(&c, opts.socket_path);
        wire_conn_close(&c);
        return rc == 0 ? 0 : 1;
    }
    return run(&opts);
}
