/* The load generator's session for tarn's wire format (the daemon, or the echo server). */
#ifndef TARN_BENCH_TARN_SESSION_H
#define TARN_BENCH_TARN_SESSION_H

#include "worker.h"

/* Largest request the daemon serves in one piece (its large staging buffer). */
constexpr uint64_t tarn_max_request_bytes = 1u << 20;
/* The daemon closes a connection whose undecoded bytes reach this much within one read. */
constexpr uint64_t tarn_rx_buffer_bytes = 16u << 20;

/* Attaches a new session to w (w->session); 0 or -ENOMEM. */
int tarn_session_attach(worker *w);
extern const session_ops tarn_session_ops;

#endif /* TARN_BENCH_TARN_SESSION_H */
