/*
 * Runs one load thread: connect, set up, wait at a start gate, loop over the connection, tear down
 * and free. Each pass of the loop lets the session queue requests, moves bytes both ways and hands
 * received bytes to the session, sleeping only when nothing moved. Synchronous calls use the same
 * pump through worker_pump_until().
 */
#include "worker.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sched.h>

namespace
{

/* Receive at most this much per pass so that sending is not starved. */
constexpr size_t fill_bytes_per_pass = 8u << 20;

/* Longest wait for the socket when nothing moved. */
constexpr uint64_t idle_wait_ns = 50000000u;

/* One pass of sending and receiving; returns >0 when something moved, 0 when idle. */
long pump_once(worker *w)
{
    long sent = wire_conn_flush(&w->conn);
    if (sent < 0)
        return sent;
    long got = wire_conn_fill(&w->conn, fill_bytes_per_pass);
    if (got < 0)
        return got;
    // Bytes that arrive together with the end of stream are returned first, so the session can
    // still consume them; the pass after that fails.
    if (got == 0 && w->conn.peer_closed)
        return -EPIPE;
    return sent + got;
}

int run_loop(worker *w)
{
    for (;;) {
        bool stopping = w->control->stop.load(std::memory_order_relaxed);
        if (!stopping) {
            int rc = w->ops->issue(w);
            if (rc != 0)
                return rc;
        } else if (w->ops->inflight(w) == 0) {
            return 0;
        } else if (bench_now_ns() > w->control->drain_deadline_ns) {
            run_stats_error(&w->stats, "no answer before the drain deadline");
            return -ETIMEDOUT;
        }
        if (w->quota_ops != 0 && !worker_may_start(w) && w->ops->inflight(w) == 0)
            return 0;
        long moved = pump_once(w);
        if (moved < 0) {
            run_stats_error(&w->stats, "connection: %s", strerror(static_cast<int>(-moved)));
            return static_cast<int>(moved);
        }
        if (byte_queue_len(&w->conn.in) > 0) {
            int rc = w->ops->consume(w);
            if (rc != 0)
                return rc;
        }
        if (moved != 0)
            continue;
        /* A paced worker sleeps only until its next start (answers still wake it). */
        uint64_t pace_ns = stopping ? 0 : worker_pace_wait_ns(w);
        // The cap lets the loop notice stop in time: a start due in 3 ms waits 3 ms, one due in 80
        // ms waits 50 ms.
        if (pace_ns > 0 && pace_ns < idle_wait_ns)
            wire_conn_wait_ns(&w->conn, pace_ns);
        else
            wire_conn_wait_ns(&w->conn, idle_wait_ns);
    }
}

} // namespace

bool worker_may_start(const worker *w)
{
    if (w->control->stop.load(std::memory_order_relaxed))
        return false;
    if (worker_pace_wait_ns(w) > 0)
        return false;
    return w->quota_ops == 0 || w->started_ops < w->quota_ops;
}

// With a rate of 2000 and 3 operations started, the next is due 1.5 ms after pace_start_ns. Due
// times do not shift when a start is late, so a worker that fell behind starts without waiting
// until it has caught up.
uint64_t worker_pace_wait_ns(const worker *w)
{
    const double rate = w->opts->rate_ops_s;
    if (rate <= 0)
        return 0;
    /* Operation k may start k / rate seconds after the first. */
    const auto due_ns =
        w->pace_start_ns + static_cast<uint64_t>(static_cast<double>(w->started_ops) * 1e9 / rate);
    const uint64_t now = bench_now_ns();
    return due_ns > now ? due_ns - now : 0;
}

void worker_complete_op(worker *w, uint64_t start_ns, uint64_t payload_bytes)
{
    uint64_t now = bench_now_ns();
    w->stats.ops_ok++;
    w->stats.payload_bytes += payload_bytes;
    latency_histogram_record(&w->stats.latency, now - start_ns);
    w->last_completion_ns = now;
}

int worker_pump_until(worker *w, bool (*done_fn)(worker *w, void *ctx), void *ctx, double timeout_s)
{
    uint64_t deadline = bench_now_ns() + static_cast<uint64_t>(timeout_s * 1e9);
    while (!done_fn(w, ctx)) {
        long moved = pump_once(w);
        if (moved < 0)
            return static_cast<int>(moved);
        // Tested before the deadline, so that an answer received in this pass counts even when it
        // came late.
        if (done_fn(w, ctx))
            return 0;
        if (bench_now_ns() > deadline)
            return -ETIMEDOUT;
        if (moved == 0)
            wire_conn_wait(&w->conn, 50);
    }
    return 0;
}

void *worker_main(void *arg)
{
    auto *w = static_cast<worker *>(arg);
    int rc = wire_conn_open(&w->conn, w->opts->socket_path);
    if (rc == 0) {
        rc = w->ops->setup(w);
        if (rc != 0)
            run_stats_error(&w->stats, "setup: %s", strerror(-rc));
    } else {
        run_stats_error(&w->stats, "connect: %s", strerror(-rc));
    }
    // Counted after a failed connect or setup too, so that ready_count does not fall short.
    w->control->ready_count.fetch_add(1);
    while (!w->control->go.load())
        sched_yield();
    // Taken after the gate, so that time spent in setup does not make starts overdue.
    w->pace_start_ns = bench_now_ns();
    if (rc == 0) {
        rc = run_loop(w);
        // A synchronous call takes the next answer as its own, so teardown needs the state in
        // which run_loop() returns 0: nothing in flight.
        if (rc == 0)
            w->ops->teardown(w);
    }
    w->result = rc;
    w->ops->destroy(w);
    wire_conn_close(&w->conn);
    return nullptr;
}
