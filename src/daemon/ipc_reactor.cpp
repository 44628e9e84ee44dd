// The epoll reactor: accepts connections on the listening socket, hands readable ones to the
// callbacks, closes them on error or hang-up, and after every pass drains g_cq. The responses
// of one drain are encoded onto their connections' pending output and each connection's
// output is sent in one go, so a pass costs one send per connection rather than one per
// response. Every response goes out whole and in queue order on its connection. Everything
// runs on the thread that calls tarn_reactor_run.
#include "daemon/ipc_reactor.h"

#include "daemon/ipc_cq.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

constexpr int kEventsPerWait = 64;
constexpr size_t kEncodeBufBytes = 16u * 1024 * 1024;
constexpr size_t kReadRetrySlackBytes = 64;
constexpr useconds_t kSendRetryMicros = 100;
// Batching: a connection's pending output is sent once it reaches kBatchFlushBytes; a response
// that may encode to more than kBatchMaxRespBytes is sent alone; buffers up to
// kBatchKeptCapBytes stay with their connection between drains. A response without data
// encodes to far less than kSmallRespRoomBytes.
constexpr size_t kBatchFlushBytes = 256u * 1024;
constexpr size_t kBatchMaxRespBytes = 256u * 1024;
constexpr size_t kBatchKeptCapBytes = 128u * 1024;
constexpr size_t kBatchMinCapBytes = 4096;
constexpr size_t kSmallRespRoomBytes = 256;
// One drain takes at most this many responses or encoded bytes; the rest wait for the next
// pass, so a flood of responses cannot keep the loop from its sockets.
constexpr size_t kDrainMaxResponses = 4096;
constexpr size_t kDrainMaxBytes = 8u * 1024 * 1024;
constexpr size_t kSunPathMaxBytes = sizeof(sockaddr_un::sun_path) - 1; // 107: keeps a NUL

int set_nonblock(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1) {
        return -1;
    }
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void epoll_ctl_with(tarn_reactor *r, int op, int fd, void *ptr, uint32_t events)
{
    epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = events;
    ev.data.ptr = ptr;
    (void)epoll_ctl(r->epfd, op, fd, &ev);
}

void epoll_add(tarn_reactor *r, int fd, void *ptr, uint32_t events)
{
    epoll_ctl_with(r, EPOLL_CTL_ADD, fd, ptr, events);
}

void epoll_mod(tarn_reactor *r, int fd, void *ptr, uint32_t events)
{
    epoll_ctl_with(r, EPOLL_CTL_MOD, fd, ptr, events);
}

// ---- connection lists (open and closed records of one reactor) ----

void list_push(tarn_conn **head, tarn_conn *c)
{
    c->prev = nullptr;
    c->next = *head;
    if (*head != nullptr) {
        (*head)->prev = c;
    }
    *head = c;
}

void list_remove(tarn_conn **head, tarn_conn *c)
{
    if (c->prev != nullptr) {
        c->prev->next = c->next;
    } else {
        *head = c->next;
    }
    if (c->next != nullptr) {
        c->next->prev = c->prev;
    }
    c->prev = c->next = nullptr;
}

// ---- listening socket ----

// The socket file gets mode 0666 from the umask in force at bind, so no chmod by path follows
// bind: a symlink planted at the path in between cannot redirect a mode change. The umask is
// process-wide; it is changed only for the bind call.
int bind_world_connectable(int fd, const sockaddr_un *addr)
{
    mode_t old_mask = umask(0111);
    int rc = bind(fd, reinterpret_cast<const sockaddr *>(addr), sizeof(*addr));
    umask(old_mask);
    return rc;
}

int create_listen_socket(const char *path, int backlog)
{
    if (path == nullptr) {
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path, kSunPathMaxBytes); // a longer path is cut; the NUL stays
    (void)unlink(path); // a socket file left by an earlier run, or any file of that name
    if (bind_world_connectable(fd, &addr) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    (void)set_nonblock(fd);
    return fd;
}

// ---- accepting ----

void handle_accept(tarn_reactor *r)
{
    for (;;) {
        int fd = accept4(r->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return; // EAGAIN included: a waiting connection is met on a later pass
        }
        auto *conn = static_cast<tarn_conn *>(calloc(1, sizeof(tarn_conn)));
        if (conn == nullptr) {
            fprintf(stderr, "accept: alloc conn failed, closing fd=%d\n", fd);
            close(fd);
            continue;
        }
        conn->fd = fd;
        conn->reactor = r;
        list_push(&r->open_conns, conn);
        epoll_add(r, fd, conn, EPOLLIN | EPOLLET);
        if (r->opts.on_accept != nullptr) {
            r->opts.on_accept(conn, r->opts.cb_ctx);
        }
    }
}

// ---- events ----

void handle_conn_event(tarn_reactor *r, tarn_conn *conn, uint32_t events)
{
    if (conn->closed) {
        return; // closed by a callback earlier in this pass; freed only after the pass
    }
    if (events & (EPOLLERR | EPOLLHUP)) {
        tarn_conn_close(conn); // input still pending is not read
        return;
    }
    if ((events & EPOLLIN) && r->opts.on_read != nullptr) {
        r->opts.on_read(conn, r->opts.cb_ctx);
    }
    if (conn->closed) {
        return; // on_read closed it: on_write must not see it
    }
    if ((events & EPOLLOUT) && r->opts.on_write != nullptr) {
        r->opts.on_write(conn, r->opts.cb_ctx);
    }
}

// ---- sending responses ----

uint64_t monotonic_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Sends all len bytes; 0, -ETIMEDOUT when the peer took nothing for TARN_SEND_STALL_LIMIT_MS,
// or another negative errno (errno is left set for perror). Never raises SIGPIPE.
int send_all(int fd, const uint8_t *buf, size_t len)
{
    size_t sent = 0;
    uint64_t last_progress_ms = monotonic_ms();
    while (sent < len) {
        ssize_t n = send(fd, buf + sent, len - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            last_progress_ms = monotonic_ms();
            continue;
        }
        if (n == 0) {
            errno = EIO;
            return -EIO;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return -errno;
        }
        if (monotonic_ms() - last_progress_ms >= TARN_SEND_STALL_LIMIT_MS) {
            return -ETIMEDOUT;
        }
        usleep(kSendRetryMicros);
    }
    return 0;
}

void free_resp(tarn_resp *resp)
{
    free(resp->data);
    free(resp);
}

// The standard 16 MiB encode buffer, made on first use and kept for every later response of
// this reactor thread: allocating (mmap) and releasing (munmap, with its cross-CPU TLB
// flush) 16 MiB per response cost more than the send itself. Null when it cannot be made.
uint8_t *standard_encode_buf()
{
    thread_local std::unique_ptr<uint8_t, decltype(&free)> buf(nullptr, &free);
    if (!buf) {
        buf.reset(static_cast<uint8_t *>(malloc(kEncodeBufBytes)));
    }
    return buf.get();
}

// A buffer holding one encoded response. `owned` is set when the buffer was made for this
// response alone (a read too large for the standard buffer) and must be freed after sending.
struct encoded_resp {
    uint8_t *buf = nullptr;
    size_t len = 0;
    bool owned = false;
};

// Encodes resp; false (with its line printed) when the response cannot be encoded.
bool encode_resp(const tarn_resp *resp, encoded_resp *out)
{
    size_t cap = kEncodeBufBytes;
    uint8_t *buf = standard_encode_buf();
    if (buf == nullptr) {
        fprintf(stderr, "serialize resp failed: alloc %zu bytes\n", cap);
        return false;
    }
    bool owned = false;
    size_t n = tarn_serialize_resp(resp, buf, cap);
    if (n == 0 && resp->opcode == TARN_OP_READ && resp->status == 0 &&
        resp->length <= UINT64_MAX - kReadRetrySlackBytes) {
        // A read larger than the standard buffer gets one attempt in a buffer of its size.
        size_t bigger_cap = resp->length + kReadRetrySlackBytes;
        auto *bigger = static_cast<uint8_t *>(malloc(bigger_cap));
        if (bigger != nullptr) {
            buf = bigger;
            cap = bigger_cap;
            owned = true;
            n = tarn_serialize_resp(resp, buf, cap);
        }
    }
    if (n == 0) {
        fprintf(stderr, "serialize resp failed: op=%u status=%d len=%lu cap=%zu\n", resp->opcode,
                resp->status, static_cast<unsigned long>(resp->length), cap);
        if (owned) {
            free(buf);
        }
        return false;
    }
    *out = {buf, n, owned};
    return true;
}

// One response named by conn has been drained; a closed record may now be freeable.
void release_response(tarn_conn *conn)
{
    if (conn->responses_in_flight > 0) {
        conn->responses_in_flight--;
    }
    if (conn->closed && conn->responses_in_flight == 0) {
        conn->reactor->reap_wanted = 1;
    }
}

// What the connections with output in the current drain are, and what the drain has taken.
struct drain_state {
    tarn_conn *batch_head = nullptr; // first connection to receive output in this drain
    tarn_conn *batch_tail = nullptr;
    size_t responses = 0;
    size_t encoded_bytes = 0;
};

// op names the response that may be cut short, for the stall line.
void send_to_conn(tarn_conn *conn, const uint8_t *buf, size_t len, uint32_t op)
{
    int rc = send_all(conn->fd, buf, len);
    if (rc == -ETIMEDOUT) {
        // Part of the output may be on the wire: the stream cannot continue, so close.
        fprintf(stderr,
                "send stalled fd=%d: peer read nothing for %d ms; response op=%u dropped, "
                "connection closed\n",
                conn->fd, TARN_SEND_STALL_LIMIT_MS, op);
        tarn_conn_close(conn);
    } else if (rc != 0) {
        perror("send"); // the connection stays open until its hang-up is reported
    }
}

// Sends conn's pending output. On failure the whole batch is dropped (one "send" line); a
// stall closes the connection, which frees out_buf after the send is over.
void flush_conn(tarn_conn *conn)
{
    size_t len = conn->out_len_bytes;
    conn->out_len_bytes = 0;
    if (len > 0 && !conn->closed) {
        send_to_conn(conn, conn->out_buf, len, conn->out_first_op);
    }
}

void free_batch_buf(tarn_conn *conn)
{
    free(conn->out_buf);
    conn->out_buf = nullptr;
    conn->out_len_bytes = 0;
    conn->out_cap_bytes = 0;
}

// Makes room for room_bytes more pending bytes on conn; false when that cannot be allocated
// (what is pending stays as it is).
bool batch_reserve(tarn_conn *conn, size_t room_bytes)
{
    size_t need = conn->out_len_bytes + room_bytes;
    if (need <= conn->out_cap_bytes) {
        return true;
    }
    size_t cap = conn->out_cap_bytes > kBatchMinCapBytes ? conn->out_cap_bytes : kBatchMinCapBytes;
    while (cap < need) {
        cap *= 2; // need is below 1 MiB: kBatchFlushBytes plus one batchable response
    }
    auto *grown = static_cast<uint8_t *>(realloc(conn->out_buf, cap));
    if (grown == nullptr) {
        return false;
    }
    conn->out_buf = grown;
    conn->out_cap_bytes = cap;
    return true;
}

// Records len_bytes just encoded at the end of conn's pending output; sends the output once
// it has grown past kBatchFlushBytes.
void batch_appended(drain_state *d, tarn_conn *conn, uint32_t op, size_t len_bytes)
{
    if (conn->out_len_bytes == 0) {
        conn->out_first_op = op;
    }
    conn->out_len_bytes += len_bytes;
    if (!conn->in_batch) {
        conn->in_batch = 1;
        conn->batch_next = nullptr;
        if (d->batch_tail != nullptr) {
            d->batch_tail->batch_next = conn;
        } else {
            d->batch_head = conn;
        }
        d->batch_tail = conn;
    }
    if (conn->out_len_bytes >= kBatchFlushBytes) {
        flush_conn(conn);
    }
}

// The room resp's encoding needs at most: a successful read carries its data, anything else
// is a header and a small body.
size_t encode_room_bytes(const tarn_resp *resp)
{
    if (resp->opcode == TARN_OP_READ && resp->status == 0) {
        return resp->length <= kBatchMaxRespBytes ? resp->length + kReadRetrySlackBytes : SIZE_MAX;
    }
    return kSmallRespRoomBytes;
}

// Encodes resp straight onto conn's pending output; 0 when it is too large to batch, no room
// can be had or it does not encode there (the caller then takes the standard path).
size_t batch_encode(drain_state *d, tarn_conn *conn, const tarn_resp *resp)
{
    size_t room = encode_room_bytes(resp);
    if (room > kBatchMaxRespBytes || !batch_reserve(conn, room)) {
        return 0;
    }
    size_t n = tarn_serialize_resp(resp, conn->out_buf + conn->out_len_bytes,
                                   conn->out_cap_bytes - conn->out_len_bytes);
    if (n > 0) {
        batch_appended(d, conn, resp->opcode, n);
    }
    return n;
}

// Encodes resp in the standard buffer (printing the failure lines) and appends it to conn's
// pending output, or, when it is too large to batch or no room can be had, sends what is
// pending and then resp alone. Returns the bytes encoded, 0 when it could not be encoded.
size_t encode_and_send(drain_state *d, tarn_conn *conn, const tarn_resp *resp)
{
    encoded_resp enc;
    if (!encode_resp(resp, &enc)) {
        return 0;
    }
    if (!enc.owned && enc.len <= kBatchMaxRespBytes && batch_reserve(conn, enc.len)) {
        memcpy(conn->out_buf + conn->out_len_bytes, enc.buf, enc.len);
        batch_appended(d, conn, resp->opcode, enc.len);
    } else {
        flush_conn(conn); // keeps queue order: what is pending was queued before resp
        if (conn->closed) {
            fprintf(stderr, "response dropped: connection closed, op=%u status=%d\n", resp->opcode,
                    resp->status);
        } else {
            send_to_conn(conn, enc.buf, enc.len, resp->opcode);
        }
    }
    if (enc.owned) {
        free(enc.buf);
    }
    return enc.len;
}

// Takes over resp: puts it on its way on its connection when that is still open, frees it
// in any case.
void send_response(drain_state *d, tarn_resp *resp)
{
    tarn_conn *conn = resp->conn;
    if (conn == nullptr) {
        fprintf(stderr, "response dropped: no connection, op=%u status=%d\n", resp->opcode,
                resp->status);
        free_resp(resp);
        return;
    }
    if (conn->closed) {
        // The connection went away while its request was in the engine. Its record is kept
        // until now precisely so that this is known: the descriptor may belong to another
        // connection by now.
        fprintf(stderr, "response dropped: connection closed, op=%u status=%d\n", resp->opcode,
                resp->status);
    } else {
        size_t n = batch_encode(d, conn, resp);
        if (n == 0) {
            n = encode_and_send(d, conn, resp);
        }
        d->encoded_bytes += n;
    }
    release_response(conn);
    free_resp(resp);
}

// Sends every connection's pending output of the drain. Records on the list are still
// allocated: closed ones are freed only by reap_closed, after the drain.
void flush_batches(drain_state *d)
{
    tarn_conn *c = d->batch_head;
    while (c != nullptr) {
        tarn_conn *next = c->batch_next;
        c->in_batch = 0;
        c->batch_next = nullptr;
        flush_conn(c);
        if (c->out_cap_bytes > kBatchKeptCapBytes) {
            free_batch_buf(c);
        }
        c = next;
    }
    d->batch_head = d->batch_tail = nullptr;
}

void cq_consume_send(cq *q)
{
    if (q == nullptr) {
        return;
    }
    drain_state d;
    tarn_resp *resp;
    while (d.responses < kDrainMaxResponses && d.encoded_bytes < kDrainMaxBytes &&
           (resp = CQ_Pop(q)) != nullptr) {
        d.responses++;
        send_response(&d, resp);
    }
    flush_batches(&d);
}

// Frees closed records that no response can name any more. Runs between passes, so no event
// of the pass still points at a freed record.
void reap_closed(tarn_reactor *r, bool everything)
{
    if (!everything && (!r->reap_wanted || !r->counting_responses)) {
        return;
    }
    r->reap_wanted = 0;
    tarn_conn *c = r->closed_conns;
    while (c != nullptr) {
        tarn_conn *next = c->next;
        if (everything || c->responses_in_flight == 0) {
            list_remove(&r->closed_conns, c);
            free(c);
        }
        c = next;
    }
}

} // namespace

tarn_reactor *tarn_reactor_create(const tarn_reactor_opts *opts)
{
    auto *r = static_cast<tarn_reactor *>(calloc(1, sizeof(tarn_reactor)));
    if (r == nullptr) {
        fprintf(stderr, "reactor: alloc failed\n");
        return nullptr;
    }
    if (opts != nullptr) {
        r->opts = *opts;
    }
    r->epfd = epoll_create1(EPOLL_CLOEXEC);
    r->listen_fd = create_listen_socket(r->opts.socket_path, r->opts.backlog);
    // Registered even when listen_fd is -1; that registration then fails, unreported.
    epoll_add(r, r->listen_fd, nullptr, EPOLLIN);
    return r;
}

int tarn_reactor_run(tarn_reactor *r)
{
    r->running = 1;
    epoll_event events[kEventsPerWait];
    const int per_wait = r->opts.max_events > 0 && r->opts.max_events < kEventsPerWait
                             ? r->opts.max_events
                             : kEventsPerWait;
    do {
        int n = epoll_wait(r->epfd, events, per_wait, 0);
        for (int i = 0; i < n; i++) {
            if (events[i].data.ptr == nullptr) {
                handle_accept(r);
            } else {
                handle_conn_event(r, static_cast<tarn_conn *>(events[i].data.ptr),
                                  events[i].events);
            }
        }
        cq_consume_send(g_cq);
        reap_closed(r, false);
    } while (r->running);
    return 0;
}

void tarn_reactor_stop(tarn_reactor *r)
{
    r->running = 0;
}

void tarn_reactor_destroy(tarn_reactor *r)
{
    if (r == nullptr) {
        return;
    }
    close(r->listen_fd);
    close(r->epfd);
    reap_closed(r, true);
    free(r);
}

int tarn_conn_get_fd(tarn_conn *conn)
{
    return conn->fd;
}

void tarn_conn_set_ctx(tarn_conn *conn, void *ctx)
{
    conn->user_ctx = ctx;
}

void *tarn_conn_get_ctx(tarn_conn *conn)
{
    return conn->user_ctx;
}

void tarn_conn_enable_write(tarn_conn *conn)
{
    if (conn->want_write || conn->closed) {
        return;
    }
    conn->want_write = 1;
    epoll_mod(conn->reactor, conn->fd, conn, EPOLLIN | EPOLLOUT | EPOLLET);
}

void tarn_conn_disable_write(tarn_conn *conn)
{
    if (!conn->want_write || conn->closed) {
        return;
    }
    conn->want_write = 0;
    epoll_mod(conn->reactor, conn->fd, conn, EPOLLIN | EPOLLET);
}

void tarn_conn_close(tarn_conn *conn)
{
    if (conn->closed) {
        return;
    }
    tarn_reactor *r = conn->reactor;
    if (r->opts.on_close != nullptr) {
        r->opts.on_close(conn, r->opts.cb_ctx); // still open and registered here
    }
    epoll_ctl_with(r, EPOLL_CTL_DEL, conn->fd, nullptr, 0);
    close(conn->fd);
    conn->fd = -1;
    conn->want_write = 0;
    conn->closed = 1;
    free_batch_buf(conn); // nothing more is sent on it; a drain in progress skips it
    list_remove(&r->open_conns, conn);
    list_push(&r->closed_conns, conn);
    r->reap_wanted = 1;
}

void tarn_conn_hold(tarn_conn *conn)
{
    conn->responses_in_flight++;
    conn->reactor->counting_responses = 1;
}
