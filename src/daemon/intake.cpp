/* Request intake: receive buffers per connection, cutting the stream into requests, handing
 * them to the engine. Runs on the main thread inside the reactor's loop. */
#include "daemon/intake.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "daemon/spdk_engine_wrapper.h"
#include "proto/ipc_proto.h"

namespace
{

void on_accept(tarn_conn *conn, void *ctx)
{
    (void)ctx;
    auto *rx = static_cast<conn_rx_ctx *>(calloc(1, sizeof(conn_rx_ctx)));
    if (rx == nullptr) {
        fprintf(stderr, "[accept] alloc conn ctx failed\n");
        tarn_conn_close(conn);
        return;
    }
    rx->cap = TARN_CONN_RX_CAP_BYTES;
    rx->buf = static_cast<uint8_t *>(calloc(1, rx->cap));
    if (rx->buf == nullptr) {
        fprintf(stderr, "[accept] alloc conn rx buffer failed\n");
        free(rx);
        tarn_conn_close(conn);
        return;
    }
    tarn_conn_set_ctx(conn, rx);
    printf("client connected fd=%d\n", tarn_conn_get_fd(conn));
    fflush(stdout);
}

/* Reads until the socket would block (connections are edge-triggered). Returns true when the
 * buffer may be decoded, false when the connection has been closed and must not be touched. */
bool read_until_would_block(tarn_conn *c, conn_rx_ctx *rx, int fd)
{
    for (;;) {
        if (rx->len >= rx->cap) {
            fprintf(stderr, "[read] rx buffer overflow fd=%d len=%zu cap=%zu\n", fd, rx->len,
                    rx->cap);
            tarn_conn_close(c);
            return false;
        }
        ssize_t n = read(fd, rx->buf + rx->len, rx->cap - rx->len);
        if (n == 0) {
            fprintf(stderr, "[read] fd=%d closed\n", fd);
            tarn_conn_close(c);
            return false;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return true;
            }
            perror("[read]");
            tarn_conn_close(c);
            return false;
        }
        rx->len += static_cast<size_t>(n);
    }
}

/* Decodes the complete requests at the front of the buffer, in order, and dispatches each.
 * Stops at the first bytes that do not decode (incomplete or invalid); they stay for the next
 * call. Returns the number of bytes consumed. */
size_t decode_and_dispatch(tarn_conn *c, conn_rx_ctx *rx, int fd)
{
    size_t offset = 0;
    while (offset < rx->len) {
        auto *req = static_cast<tarn_req *>(calloc(1, sizeof(tarn_req)));
        if (req == nullptr) {
            fprintf(stderr, "malloc failed\n");
            break;
        }
        size_t consumed = tarn_deserialize_req(rx->buf + offset, rx->len - offset, req);
        if (consumed == 0) {
            free(req); /* the decoder keeps nothing of a message it refuses */
            break;
        }
        printf("[req][%s]\n", cast_opcode2string(req->opcode));
        req->conn = c;
        /* Every decoded request is answered once through g_cq; announcing it keeps the
         * connection record alive until that answer is drained, so an answer that comes back
         * after a close is dropped, never sent to a newer connection on the same descriptor. */
        tarn_conn_hold(c);
        /* The request is the engine's from here, whatever dispatch returns: the decoder only
         * passes opcodes 1 to 11, and dispatch answers and frees every such request. */
        if (dispatch_to_worker(req) < 0) {
            fprintf(stderr, "[dispatcher] [fd:%d] dispatch error\n", fd);
        }
        offset += consumed;
    }
    return offset;
}

void on_read(tarn_conn *c, void *ctx)
{
    (void)ctx;
    int fd = tarn_conn_get_fd(c);
    auto *rx = static_cast<conn_rx_ctx *>(tarn_conn_get_ctx(c));
    if (rx == nullptr || rx->buf == nullptr || rx->cap == 0) {
        fprintf(stderr, "[read] invalid conn ctx fd=%d\n", fd);
        tarn_conn_close(c);
        return;
    }
    if (!read_until_would_block(c, rx, fd)) {
        return;
    }
    size_t offset = decode_and_dispatch(c, rx, fd);
    /* One write for this call's "[req]" lines rather than one per request. */
    fflush(stdout);
    if (offset > 0) {
        size_t remaining = rx->len - offset;
        if (remaining > 0) {
            memmove(rx->buf, rx->buf + offset, remaining);
        }
        rx->len = remaining;
    }
}

void on_close(tarn_conn *conn, void *ctx)
{
    (void)ctx;
    auto *rx = static_cast<conn_rx_ctx *>(tarn_conn_get_ctx(conn));
    if (rx != nullptr) {
        free(rx->buf);
        free(rx);
        tarn_conn_set_ctx(conn, nullptr);
    }
    printf("connection closed fd=%d\n", tarn_conn_get_fd(conn));
    fflush(stdout);
}

} // namespace

void intake_install_callbacks(tarn_reactor_opts *opts)
{
    opts->on_accept = on_accept;
    opts->on_read = on_read;
    opts->on_close = on_close;
}
