/* Request intake: the daemon's connection callbacks for the socket reactor. Each connection gets
 * a receive buffer at accept; its byte stream is cut into requests, which go to the engine's
 * dispatch in arrival order; the buffer is freed at close. Main thread only. */
#ifndef TARN_DAEMON_INTAKE_H
#define TARN_DAEMON_INTAKE_H

#include <cstddef>
#include <cstdint>

#include "daemon/ipc_reactor.h"

/* Size of each connection's receive buffer. Complete requests are decoded as the buffer fills;
 * a connection whose undecoded bytes alone reach it (one request that cannot fit, or bytes
 * stuck behind one that does not decode) is closed, so a single request stays below it. */
constexpr size_t tarn_conn_rx_cap_bytes = 16u * 1024u * 1024u;

/* Receive record of one connection, kept in the connection's user_ctx slot. Allocated by the
 * accept callback, freed by the close callback; nothing else frees it. */
struct conn_rx_ctx {
    uint8_t *buf; /* receive buffer of `cap` bytes */
    size_t len;   /* bytes held from the start of buf, all undecoded; len < cap between calls */
    size_t cap;   /* tarn_conn_rx_cap_bytes */
    int32_t eof;  /* 1 once the peer has shut its sending side: no more reads */
};

/* Sets the accept, read and close callbacks of the intake in `opts` (on_write stays as it
 * is). The callbacks ignore their context argument. */
void intake_install_callbacks(tarn_reactor_opts *opts);

#endif /* TARN_DAEMON_INTAKE_H */
