/* What one worker (connection or thread) measured: successful operations, the payload bytes they
 * moved, their latencies, and errors by kind. Errors are never counted as operations. */
#ifndef TARN_BENCH_RUN_STATS_H
#define TARN_BENCH_RUN_STATS_H

#include "bench_options.h"
#include "latency_histogram.h"

#include <cstdint>

constexpr int error_kinds = 32;
constexpr int error_name_bytes = 64;

struct error_count {
    char name[error_name_bytes];
    uint64_t count;
};

struct run_stats {
    uint64_t ops_ok;
    uint64_t payload_bytes;
    latency_histogram latency;
    error_count errors[error_kinds]; /* the last slot gathers kinds that found no slot */
    int error_kind_count;
};

void run_stats_init(run_stats *s);
/* Counts one error of the kind that the printf-style format names. */
void run_stats_error(run_stats *s, const char *format, ...) __attribute__((format(printf, 2, 3)));
uint64_t run_stats_error_total(const run_stats *s);
void run_stats_merge(run_stats *into, const run_stats *from);

/* Prints the human summary and one "RESULT key=value ..." line on stdout. */
void run_stats_report(const run_stats *s, const bench_options *opts, const char *target_name,
                      double elapsed_s);

/* CLOCK_MONOTONIC in ns. */
uint64_t bench_now_ns();

/* Offsets of one connection's requests: random multiples of align_bytes, or sequential steps of
 * size_bytes, always within [0, span_bytes - size_bytes]. */
struct offset_gen {
    uint64_t rng_state;
    uint64_t next_seq_bytes;
    uint64_t slot_count; /* number of aligned start positions */
};

void offset_gen_init(offset_gen *g, const bench_options *opts, uint64_t seed);
uint64_t offset_gen_next(offset_gen *g, const bench_options *opts);
/* A uniform draw in [0, 100) from the same generator, for the read share of a mixed run. */
int offset_gen_percent(offset_gen *g);

#endif /* TARN_BENCH_RUN_STATS_H */
