/* What the two protocol sessions keep alike: the count of requests in flight, their send order
 * and the scratch that holds the bytes of one write or one prefill chunk. Each session's record
 * starts with a session_common, so these helpers serve either. */
#ifndef TARN_BENCH_SESSION_COMMON_H
#define TARN_BENCH_SESSION_COMMON_H

#include "worker.h"

#include <cstddef>
#include <cstdint>

/* Setup fills the span in pieces of this size, each one synchronous call. */
constexpr uint64_t prefill_chunk_bytes = 1u << 20;
/* Bound of every synchronous call of setup and teardown. */
constexpr double sync_timeout_s = 60;

struct session_common {
    int inflight;           /* requests sent and not answered */
    uint64_t next_seq;      /* send order of the next request */
    uint8_t *write_scratch; /* size_bytes, or the prefill chunk when larger */
};

/* A zeroed session record of record_bytes whose first member is a session_common, with its
 * write scratch, set as w->session; 0 or -ENOMEM. */
int session_common_attach(worker *w, size_t record_bytes);

/* session_ops.inflight and session_ops.destroy of either session. */
int session_common_inflight(const worker *w);
void session_common_destroy(worker *w);

/* Bytes of the prefill chunk at span offset off_bytes. */
uint64_t prefill_chunk_len(const worker *w, uint64_t off_bytes);

#endif /* TARN_BENCH_SESSION_COMMON_H */
