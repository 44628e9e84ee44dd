/* The load generator's session for Redis's protocol (RESP2), the peer that tarn is compared with.
 * Equivalents: a read is GETRANGE and a write SETRANGE on one string of span bytes per
 * connection; create+write+close+delete is SET then DEL of a key of size bytes; open+read+close
 * is GET of a key of size bytes. Redis answers in order, so answers match requests exactly. */
#ifndef TARN_BENCH_RESP_SESSION_H
#define TARN_BENCH_RESP_SESSION_H

#include "worker.h"

/* Attaches a new session to w (w->session); 0 or -ENOMEM. */
int resp_session_attach(worker *w);

#endif /* TARN_BENCH_RESP_SESSION_H */
