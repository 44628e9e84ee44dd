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
    rx->cap = tarn_conn_rx_cap_bytes;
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

/* What one read of the socket brought. */
enum class read_outcome { bytes, would_block, end_of_stream, closed };

/* One read into the free part of the buffer; EINTR is retried. On a read error the connection
 * is closed and must not be touched. */
read_outcome read_once(tarn_conn *c, conn_rx_ctx *rx, int fd)
{
    for (;;) {
        ssize_t n = read(fd, rx->buf + rx->len, rx->cap - rx->len);
        if (n > 0) {
            rx->len += static_cast<size_t>(n);
            return read_outcome::bytes;
        }
        if (n == 0) {
            return read_outcome::end_of_stream;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return read_outcome::would_block;
        }
        perror("[read]");
        tarn_conn_close(c);
        return read_outcome::closed;
    }
}

/* Prints the "[req][%s]" line of an opcode: the same bytes as printf would write, put
 * together by hand, since formatting them showed in the main thread's profile at depth. */
void print_req_line(uint32_t opcode)
{
    static constexpr char prefix[] = "[req][";
    static constexpr char suffix[] = "]\n";
    constexpr size_t name_max = 15; /* "RESET_BLOBSTORE" */
    const char *name = cast_opcode2string(opcode);
    const size_t name_len = strlen(name);
    if (name_len > name_max) {
        printf("[req][%s]\n", name);
        return;
    }
    char line[sizeof(prefix) + name_max + sizeof(suffix)];
    size_t len = 0;
    memcpy(line, prefix, sizeof(prefix) - 1);
    len += sizeof(prefix) - 1;
    memcpy(line + len, name, name_len);
    len += name_len;
    memcpy(line + len, suffix, sizeof(suffix) - 1);
    len += sizeof(suffix) - 1;
    fwrite(line, 1, len, stdout);
}

/* Announces the answer that a dispatched request will get. A read's answer carries up to its
 * length in data, which counts against the connection's backlog (at most the buffer's size,
 * far beyond any read the engine serves). */
void announce_answer(tarn_conn *c, const tarn_req *req)
{
    if (req->opcode == TARN_OP_READ) {
        tarn_conn_hold_bytes(c, req->length < tarn_conn_rx_cap_bytes ? req->length
                                                                     : tarn_conn_rx_cap_bytes);
    } else {
        tarn_conn_hold(c);
    }
}

/* Whether the request at `offset` takes the whole buffer or more, whatever it holds: such a
 * request is never decoded (a single request must stay below the buffer's size). */
bool fills_the_buffer(const conn_rx_ctx *rx, size_t offset)
{
    tarn_req_header hdr{};
    if (tarn_deserialize_req_header(rx->buf + offset, rx->len - offset, &hdr) == 0) {
        return false;
    }
    return uint64_t{TARN_REQ_HEADER_SIZE} + hdr.payload_len >= rx->cap;
}

/* Decodes the complete requests at the front of the buffer, in order, and dispatches each,
 * while the connection is not backlogged. Stops at the first bytes that do not decode
 * (incomplete or invalid); they stay for the next call. Returns the number of bytes consumed. */
size_t decode_and_dispatch(tarn_conn *c, conn_rx_ctx *rx, int fd)
{
    size_t offset = 0;
    while (offset < rx->len && !tarn_conn_backlogged(c)) {
        if (fills_the_buffer(rx, offset)) {
            break; /* stays undecoded until the buffer is full and the connection closed */
        }
        auto *req = static_cast<tarn_req *>(calloc(1, sizeof(tarn_req)));
        if (req == nullptr) {
            fprintf(stderr, "malloc failed\n");
            break;
        }
        /* A read's destination is made where the read is served, not here. */
        size_t consumed = tarn_deserialize_req_fields(rx->buf + offset, rx->len - offset, req);
        if (consumed == 0) {
            free(req); /* the decoder keeps nothing of a message it refuses */
            break;
        }
        print_req_line(req->opcode);
        req->conn = c;
        /* Every decoded request is answered once through g_cq; announcing it keeps the
         * connection record alive until that answer is drained, so an answer that comes back
         * after a close is dropped, never sent to a newer connection on the same descriptor. */
        announce_answer(c, req);
        /* The request is the engine's from here, whatever dispatch returns: the decoder only
         * passes opcodes 1 to 11, and dispatch answers and frees every such request. */
        if (dispatch_to_worker(req) < 0) {
            fprintf(stderr, "[dispatcher] [fd:%d] dispatch error\n", fd);
        }
        offset += consumed;
    }
    return offset;
}

/* Moves the undecoded tail to the front of the buffer. */
void compact(conn_rx_ctx *rx, size_t consumed)
{
    if (consumed == 0) {
        return;
    }
    size_t remaining = rx->len - consumed;
    if (remaining > 0) {
        memmove(rx->buf, rx->buf + consumed, remaining);
    }
    rx->len = remaining;
}

/* Decodes what the buffer holds, then reads on. Returns when the socket would block, when the
 * connection is backlogged (paused: the reactor calls again once it drains), or when the
 * connection is done: closed, or (after the peer's end of stream) closing once its answers
 * are out. */
void serve_connection(tarn_conn *c, conn_rx_ctx *rx, int fd)
{
    for (;;) {
        compact(rx, decode_and_dispatch(c, rx, fd));
        if (tarn_conn_backlogged(c)) {
            tarn_conn_pause_input(c);
            return;
        }
        if (rx->eof) {
            tarn_conn_close_when_drained(c); /* may close c at once */
            return;
        }
        if (rx->len >= rx->cap) {
            fprintf(stderr, "[read] rx buffer overflow fd=%d len=%zu cap=%zu\n", fd, rx->len,
                    rx->cap);
            tarn_conn_close(c);
            return;
        }
        switch (read_once(c, rx, fd)) {
        case read_outcome::bytes:
            break;
        case read_outcome::end_of_stream:
            fprintf(stderr, "[read] fd=%d closed\n", fd);
            rx->eof = 1; /* what is complete in the buffer is still decoded and answered */
            break;
        case read_outcome::would_block:
        case read_outcome::closed:
            return;
        }
    }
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
    serve_connection(c, rx, fd);
    /* One write for this call's "[req]" lines rather than one per request. */
    fflush(stdout);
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
