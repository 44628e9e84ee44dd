/* One load generator connection, driven by its own thread: a protocol session (tarn's wire
 * format or Redis's) plugged into a common loop that keeps up to depth requests in flight,
 * interleaving sends and receives on a non-blocking socket. */
#ifndef TARN_BENCH_WORKER_H
#define TARN_BENCH_WORKER_H

#include "bench_options.h"
#include "run_stats.h"
#include "wire_conn.h"

#include <atomic>
#include <cstdint>

struct worker;

/* What a protocol session plugs into the loop. Every function runs on the worker's thread and
 * returns 0 or a negative errno that ends the connection (counted as an error by the session). */
struct session_ops {
    int (*setup)(worker *w);          /* synchronous: blobs or keys, prefill */
    int (*issue)(worker *w);          /* queue new requests while slots are idle */
    int (*consume)(worker *w);        /* handle every complete response in the receive buffer */
    int (*inflight)(const worker *w); /* requests sent and not answered */
    void (*teardown)(worker *w);      /* synchronous: close and delete what setup made */
    void (*destroy)(worker *w);       /* free the session's memory */
};

/* Start and stop signals shared by all workers and the main thread. */
struct worker_control {
    std::atomic<int> ready_count; /* workers done with setup (or failed it) */
    std::atomic<bool> go;         /* measurement starts */
    std::atomic<bool> stop;       /* no new operations; drain */
    uint64_t drain_deadline_ns;   /* written before stop is set */
};

struct worker {
    const bench_options *opts;
    const session_ops *ops;
    void *session; /* owned by the session's destroy */
    worker_control *control;
    int index;
    uint64_t seed; /* content pattern of this connection */
    wire_conn conn;
    run_stats stats;
    offset_gen offsets;
    uint64_t quota_ops; /* operations this worker starts; 0 for a timed run */
    uint64_t started_ops;
    uint64_t pace_start_ns; /* with --rate: when this worker began to start operations */
    uint64_t last_completion_ns;
    int result; /* 0, or the negative errno that ended the worker */
};

/* True while the worker may start another operation. */
bool worker_may_start(const worker *w);

/* With --rate: nanoseconds until the worker may start its next operation (0 when it may now);
 * without, 0. */
uint64_t worker_pace_wait_ns(const worker *w);

/* Counts one successful operation of payload_bytes that started at start_ns. */
void worker_complete_op(worker *w, uint64_t start_ns, uint64_t payload_bytes);

/* The thread body: connect, setup, wait for go, run, drain, teardown. */
void *worker_main(void *arg);

/* Sends what is queued and waits until done_fn(w, ctx) is true or timeout_s passes, receiving
 * meanwhile; the setup and teardown steps of the sessions use it. 0, -ETIMEDOUT, -EPIPE when the
 * peer has closed, or the negative errno of a socket failure. */
int worker_pump_until(worker *w, bool (*done_fn)(worker *w, void *ctx), void *ctx,
                      double timeout_s);

#endif /* TARN_BENCH_WORKER_H */
