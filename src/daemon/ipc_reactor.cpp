// The epoll reactor: accepts connections on the listening socket, hands readable ones to the
// callbacks, closes them on error or hang-up, and after every pass drains g_cq. The responses
// of one drain are encoded onto their connections' queued output and each connection's
// output is sent in one go, so a pass costs one send per connection rather than one per
// response. What a socket does not take stays queued and goes out on EPOLLOUT: no send ever
// waits, and every response goes out whole and in queue order on its connection. Everything
// runs on the thread that calls tarn_reactor_run.
#include "daemon/ipc_reactor.h"

#include "daemon/ipc_cq.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

constexpr int events_per_wait = 64;
constexpr size_t encode_buf_bytes = 16u * 1024 * 1024;
constexpr size_t read_retry_slack_bytes = 64;
// Batching: a connection's pending output is sent once it reaches batch_flush_bytes; a response
// that may encode to more than batch_max_resp_bytes is sent alone; buffers up to
// batch_kept_cap_bytes stay with their connection between drains. A response without data
// encodes to far less than small_resp_room_bytes.
constexpr size_t batch_flush_bytes = 256u * 1024;
constexpr size_t batch_max_resp_bytes = 256u * 1024;
constexpr size_t batch_kept_cap_bytes = 128u * 1024;
constexpr size_t batch_min_cap_bytes = 4096;
constexpr size_t small_resp_room_bytes = 256;
constexpr size_t out_grow_step_bytes = 4u * 1024 * 1024;
// One drain takes at most this many responses or encoded bytes; the rest wait for the next
// pass, so a flood of responses cannot keep the loop from its sockets.
constexpr size_t drain_max_responses = 4096;
constexpr size_t drain_max_bytes = 8u * 1024 * 1024;
constexpr size_t sun_path_max_bytes = sizeof(sockaddr_un::sun_path) - 1; // 107: keeps a NUL
// A READ answer's data follows the header and its 8-byte length. Where such an answer starts a
// buffer, it starts this far in, so that its data lands on a cache-line boundary: the data
// comes from a page-aligned allocation, and on x86 a copy to a few bytes past the same page
// offset runs several times slower (its loads wait on earlier stores to addresses that share
// their low 12 bits).
constexpr size_t read_data_lead_bytes = 64 - (TARN_RESP_HEADER_SIZE + sizeof(uint64_t)) % 64;
constexpr size_t read_lead_min_bytes = 1024; // shorter data costs too little to matter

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

sockaddr_un unix_address(const char *path)
{
    sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path, sun_path_max_bytes); // a longer path is cut; the NUL stays
    return addr;
}

// Whether a listener answers at path: a connect that succeeds, or that fails only because the
// listener's backlog is full. A socket file without a listener refuses (ECONNREFUSED).
bool socket_path_served(const char *path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un addr = unix_address(path);
    int rc = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr));
    bool served = rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
    close(fd);
    return served;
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
    sockaddr_un addr = unix_address(path);
    if (socket_path_served(path)) {
        close(fd); // another process serves it: its socket file is not ours to remove
        return -1;
    }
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

// ---- queued output ----

void free_resp(tarn_resp *resp)
{
    free(resp->data);
    free(resp);
}

size_t pending_bytes(const tarn_conn *conn)
{
    return conn->out_len_bytes - conn->out_head_bytes;
}

// Puts EPOLLOUT in conn's registration while the owner or the queued output wants it.
void sync_registration(tarn_conn *conn)
{
    const int32_t want_out = (conn->want_write || conn->out_blocked) ? 1 : 0;
    if (conn->closed || want_out == conn->out_registered) {
        return;
    }
    conn->out_registered = want_out;
    epoll_mod(conn->reactor, conn->fd, conn,
              want_out ? (EPOLLIN | EPOLLOUT | EPOLLET) : (EPOLLIN | EPOLLET));
}

void set_out_blocked(tarn_conn *conn, int32_t blocked)
{
    conn->out_blocked = blocked;
    sync_registration(conn);
}

void free_out_buf(tarn_conn *conn)
{
    free(conn->out_buf);
    conn->out_buf = nullptr;
    conn->out_head_bytes = 0;
    conn->out_len_bytes = 0;
    conn->out_cap_bytes = 0;
}

// Sends from buf until everything is sent or the socket would block. Returns the bytes sent,
// or -1 after a send error (printed with perror; errno stays set). Never raises SIGPIPE.
ssize_t send_until_blocked(int fd, const uint8_t *buf, size_t len, bool *blocked)
{
    size_t sent = 0;
    *blocked = false;
    while (sent < len) {
        ssize_t n = send(fd, buf + sent, len - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            *blocked = true;
            break;
        }
        if (n == 0) {
            errno = EIO;
        }
        perror("send");
        return -1;
    }
    return static_cast<ssize_t>(sent);
}

// Sends conn's queued output until the socket would block; the rest waits for EPOLLOUT. After
// a send error the queued output is dropped (the "send" line); the connection stays open
// until its hang-up is reported.
void flush_conn(tarn_conn *conn)
{
    if (conn->closed) {
        return;
    }
    if (pending_bytes(conn) == 0) {
        set_out_blocked(conn, 0);
        return;
    }
    bool blocked = false;
    ssize_t n = send_until_blocked(conn->fd, conn->out_buf + conn->out_head_bytes,
                                   pending_bytes(conn), &blocked);
    if (n < 0) {
        conn->out_head_bytes = conn->out_len_bytes;
    } else {
        conn->out_head_bytes += static_cast<size_t>(n);
    }
    if (pending_bytes(conn) == 0) {
        conn->out_head_bytes = conn->out_len_bytes = 0;
    }
    set_out_blocked(conn, blocked ? 1 : 0);
}

// Makes room for room_bytes more queued bytes on conn, moving what is unsent to the front
// first; false when that cannot be allocated (what is queued stays as it is).
bool out_reserve(tarn_conn *conn, size_t room_bytes)
{
    if (room_bytes > SIZE_MAX / 2 - conn->out_len_bytes) {
        return false;
    }
    if (conn->out_len_bytes + room_bytes <= conn->out_cap_bytes) {
        return true;
    }
    const size_t pending = pending_bytes(conn);
    if (conn->out_head_bytes > 0) {
        memmove(conn->out_buf, conn->out_buf + conn->out_head_bytes, pending);
        conn->out_head_bytes = 0;
        conn->out_len_bytes = pending;
        if (pending + room_bytes <= conn->out_cap_bytes) {
            return true;
        }
    }
    // Doubling while small; past out_grow_step_bytes the buffer grows in steps, so that a
    // connection at its backlog bound does not hold (and touch) twice the bound.
    const size_t need = pending + room_bytes;
    size_t cap =
        conn->out_cap_bytes > batch_min_cap_bytes ? conn->out_cap_bytes : batch_min_cap_bytes;
    while (cap < need && cap < out_grow_step_bytes) {
        cap *= 2;
    }
    if (cap < need) {
        cap = (need + out_grow_step_bytes - 1) / out_grow_step_bytes * out_grow_step_bytes;
    }
    auto *grown = static_cast<uint8_t *>(realloc(conn->out_buf, cap));
    if (grown == nullptr) {
        return false;
    }
    conn->out_buf = grown;
    conn->out_cap_bytes = cap;
    return true;
}

// ---- sending responses ----

// The standard 16 MiB encode buffer, made on first use and kept for every later response of
// this reactor thread: allocating (mmap) and releasing (munmap, with its cross-CPU TLB
// flush) 16 MiB per response cost more than the send itself. Null when it cannot be made.
uint8_t *standard_encode_buf()
{
    thread_local std::unique_ptr<uint8_t, decltype(&free)> buf(nullptr, &free);
    if (!buf) {
        buf.reset(static_cast<uint8_t *>(malloc(encode_buf_bytes)));
    }
    return buf.get();
}

// The lead an encoding of resp that starts a buffer leaves before it (read_data_lead_bytes).
size_t lead_bytes(const tarn_resp *resp)
{
    const bool long_read =
        resp->opcode == TARN_OP_READ && resp->status == 0 && resp->length >= read_lead_min_bytes;
    return long_read ? read_data_lead_bytes : 0;
}

// A buffer holding one encoded response at buf + lead. `owned` is set when the buffer was made
// for this response alone (a read too large for the standard buffer) and must be freed after
// sending.
struct encoded_resp {
    uint8_t *buf = nullptr;
    size_t lead = 0;
    size_t len = 0;
    bool owned = false;

    const uint8_t *bytes() const { return buf + lead; }
};

// Encodes resp; false (with its line printed) when the response cannot be encoded.
bool encode_resp(const tarn_resp *resp, encoded_resp *out)
{
    size_t cap = encode_buf_bytes;
    uint8_t *buf = standard_encode_buf();
    if (buf == nullptr) {
        fprintf(stderr, "serialize resp failed: alloc %zu bytes\n", cap);
        return false;
    }
    bool owned = false;
    const size_t lead = lead_bytes(resp);
    size_t n = tarn_serialize_resp(resp, buf + lead, cap - lead);
    if (n == 0 && resp->opcode == TARN_OP_READ && resp->status == 0 &&
        resp->length <= UINT64_MAX - read_retry_slack_bytes - lead) {
        // A read larger than the standard buffer gets one attempt in a buffer of its size.
        size_t bigger_cap = resp->length + read_retry_slack_bytes + lead;
        auto *bigger = static_cast<uint8_t *>(malloc(bigger_cap));
        if (bigger != nullptr) {
            buf = bigger;
            cap = bigger_cap;
            owned = true;
            n = tarn_serialize_resp(resp, buf + lead, cap - lead);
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
    *out = {buf, lead, n, owned};
    return true;
}

// One response named by conn has been drained; a closed record may now be freeable. A
// successful read gives back the bytes its request announced; once nothing is awaited, any
// announcement that a failed read left behind is cleared too.
void release_response(tarn_conn *conn, const tarn_resp *resp)
{
    if (conn->responses_in_flight > 0) {
        conn->responses_in_flight--;
    }
    if (resp->opcode == TARN_OP_READ && resp->status == 0) {
        conn->awaited_bytes -=
            resp->length < conn->awaited_bytes ? resp->length : conn->awaited_bytes;
    }
    if (conn->responses_in_flight == 0) {
        conn->awaited_bytes = 0;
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

void join_batch(drain_state *d, tarn_conn *conn)
{
    if (conn->in_batch) {
        return;
    }
    conn->in_batch = 1;
    conn->batch_next = nullptr;
    if (d->batch_tail != nullptr) {
        d->batch_tail->batch_next = conn;
    } else {
        d->batch_head = conn;
    }
    d->batch_tail = conn;
}

// Records len_bytes just encoded at the end of conn's queued output; sends the output once
// it has grown past batch_flush_bytes, unless the socket is known to be full.
void batch_appended(drain_state *d, tarn_conn *conn, size_t len_bytes)
{
    conn->out_len_bytes += len_bytes;
    join_batch(d, conn);
    if (pending_bytes(conn) >= batch_flush_bytes && !conn->out_blocked) {
        flush_conn(conn);
    }
}

// The room resp's encoding needs at most: a successful read carries its data, anything else
// is a header and a small body.
size_t encode_room_bytes(const tarn_resp *resp)
{
    if (resp->opcode == TARN_OP_READ && resp->status == 0) {
        return resp->length <= batch_max_resp_bytes ? resp->length + read_retry_slack_bytes
                                                    : SIZE_MAX;
    }
    return small_resp_room_bytes;
}

// Encodes resp straight onto conn's queued output; 0 when it is too large to batch, no room
// can be had or it does not encode there (the caller then takes the standard path).
size_t batch_encode(drain_state *d, tarn_conn *conn, const tarn_resp *resp)
{
    size_t room = encode_room_bytes(resp);
    const size_t lead = pending_bytes(conn) == 0 ? lead_bytes(resp) : 0;
    if (room > batch_max_resp_bytes || !out_reserve(conn, room + lead)) {
        return 0;
    }
    if (lead > 0) { // nothing is queued: the answer may start anywhere
        conn->out_head_bytes = conn->out_len_bytes = lead;
    }
    size_t n = tarn_serialize_resp(resp, conn->out_buf + conn->out_len_bytes,
                                   conn->out_cap_bytes - conn->out_len_bytes);
    if (n > 0) {
        batch_appended(d, conn, n);
    }
    return n;
}

// Queues bytes that could not be sent yet behind conn's output. When no memory can be had
// the response cannot go out whole; if part of it is already on the wire the stream cannot
// go on, so the connection is closed.
void queue_rest(drain_state *d, tarn_conn *conn, const uint8_t *buf, size_t len, bool cut,
                uint32_t op)
{
    if (!out_reserve(conn, len)) {
        fprintf(stderr, "response dropped: no memory to queue %zu bytes fd=%d op=%u%s\n", len,
                conn->fd, op, cut ? "; connection closed" : "");
        if (cut) {
            tarn_conn_close(conn);
        }
        return;
    }
    memcpy(conn->out_buf + conn->out_len_bytes, buf, len);
    conn->out_len_bytes += len;
    join_batch(d, conn);
}

// Encodes resp in the standard buffer (printing the failure lines) and puts it on its way:
// batched when small, else sent at once when nothing is queued before it, with whatever the
// socket does not take queued behind. Returns the bytes encoded, 0 when it could not be.
size_t encode_and_send(drain_state *d, tarn_conn *conn, const tarn_resp *resp)
{
    encoded_resp enc;
    if (!encode_resp(resp, &enc)) {
        return 0;
    }
    if (!enc.owned && enc.len <= batch_max_resp_bytes && out_reserve(conn, enc.len)) {
        memcpy(conn->out_buf + conn->out_len_bytes, enc.bytes(), enc.len);
        batch_appended(d, conn, enc.len);
    } else {
        if (!conn->out_blocked) {
            flush_conn(conn); // keeps queue order: what is queued was queued before resp
        }
        size_t sent = 0;
        if (pending_bytes(conn) == 0 && !conn->out_blocked) {
            bool blocked = false;
            ssize_t n = send_until_blocked(conn->fd, enc.bytes(), enc.len, &blocked);
            sent = n < 0 ? enc.len : static_cast<size_t>(n); // a failed send drops it
            set_out_blocked(conn, blocked ? 1 : 0);
        }
        if (sent < enc.len) {
            queue_rest(d, conn, enc.bytes() + sent, enc.len - sent, sent > 0, resp->opcode);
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
    release_response(conn, resp);
    free_resp(resp);
}

// A connection's output buffer is kept between drains only while it is small and empty.
void trim_out_buf(tarn_conn *conn)
{
    if (pending_bytes(conn) == 0 && conn->out_cap_bytes > batch_kept_cap_bytes) {
        free_out_buf(conn);
    }
}

// Sends every connection's queued output of the drain, as far as each socket takes it.
// Records on the list are still allocated: closed ones are freed only by reap_closed, after
// the drain.
void flush_batches(drain_state *d)
{
    tarn_conn *c = d->batch_head;
    while (c != nullptr) {
        tarn_conn *next = c->batch_next;
        c->in_batch = 0;
        c->batch_next = nullptr;
        if (!c->out_blocked) {
            flush_conn(c);
        }
        trim_out_buf(c);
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
    while (d.responses < drain_max_responses && d.encoded_bytes < drain_max_bytes &&
           (resp = CQ_Pop(q)) != nullptr) {
        d.responses++;
        send_response(&d, resp);
    }
    flush_batches(&d);
}

// ---- backlog: pausing input, closing once drained ----

uint64_t backlog_bytes(const tarn_conn *conn)
{
    return pending_bytes(conn) + conn->awaited_bytes;
}

bool backlog_below_half(const tarn_conn *conn)
{
    return backlog_bytes(conn) <= TARN_CONN_BACKLOG_MAX_BYTES / 2 &&
           conn->responses_in_flight <= TARN_CONN_BACKLOG_MAX_RESPONSES / 2;
}

bool watched(const tarn_conn *conn)
{
    return conn->input_paused || conn->close_when_drained;
}

// Counts conn among the watched before it gets its first reason to be.
void start_watching(tarn_conn *conn)
{
    if (!watched(conn)) {
        conn->reactor->watched_conns++;
    }
}

// Resumes paused connections whose backlog has drained and closes those waiting to close
// once drained. on_read may close its connection; the next record is taken before the call.
void tend_watched(tarn_reactor *r)
{
    if (r->watched_conns == 0) {
        return;
    }
    tarn_conn *c = r->open_conns;
    while (c != nullptr) {
        tarn_conn *next = c->next;
        if (c->close_when_drained && c->responses_in_flight == 0 && pending_bytes(c) == 0) {
            tarn_conn_close(c);
        } else if (c->input_paused && backlog_below_half(c)) {
            c->input_paused = 0;
            if (!watched(c)) {
                r->watched_conns--;
            }
            if (r->opts.on_read != nullptr) {
                r->opts.on_read(c, r->opts.cb_ctx);
            }
        }
        c = next;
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
    if ((events & EPOLLIN) && !conn->input_paused && r->opts.on_read != nullptr) {
        r->opts.on_read(conn, r->opts.cb_ctx); // a paused connection is resumed by tend_watched
    }
    if (conn->closed) {
        return; // on_read closed it: on_write must not see it
    }
    if ((events & EPOLLOUT) && conn->out_blocked) {
        conn->out_blocked = 0;
        flush_conn(conn);
        trim_out_buf(conn);
    }
    if ((events & EPOLLOUT) && conn->want_write && r->opts.on_write != nullptr) {
        r->opts.on_write(conn, r->opts.cb_ctx);
    }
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
    epoll_event events[events_per_wait];
    const int per_wait = r->opts.max_events > 0 && r->opts.max_events < events_per_wait
                             ? r->opts.max_events
                             : events_per_wait;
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
        tend_watched(r);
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
    sync_registration(conn);
}

void tarn_conn_disable_write(tarn_conn *conn)
{
    if (!conn->want_write || conn->closed) {
        return;
    }
    conn->want_write = 0;
    sync_registration(conn);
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
    free_out_buf(conn); // nothing more is sent on it; a drain in progress skips it
    if (watched(conn)) {
        r->watched_conns--;
        conn->input_paused = 0;
        conn->close_when_drained = 0;
    }
    list_remove(&r->open_conns, conn);
    list_push(&r->closed_conns, conn);
    r->reap_wanted = 1;
}

void tarn_conn_hold(tarn_conn *conn)
{
    conn->responses_in_flight++;
    conn->reactor->counting_responses = 1;
}

void tarn_conn_hold_bytes(tarn_conn *conn, uint64_t bytes)
{
    tarn_conn_hold(conn);
    conn->awaited_bytes += bytes;
}

int tarn_conn_backlogged(const tarn_conn *conn)
{
    return backlog_bytes(conn) >= TARN_CONN_BACKLOG_MAX_BYTES ||
           conn->responses_in_flight >= TARN_CONN_BACKLOG_MAX_RESPONSES;
}

void tarn_conn_pause_input(tarn_conn *conn)
{
    if (conn->closed || conn->input_paused) {
        return;
    }
    start_watching(conn);
    conn->input_paused = 1;
}

void tarn_conn_close_when_drained(tarn_conn *conn)
{
    if (conn->closed || conn->close_when_drained) {
        return;
    }
    start_watching(conn);
    conn->close_when_drained = 1;
    if (conn->responses_in_flight == 0 && pending_bytes(conn) == 0) {
        tarn_conn_close(conn);
    }
}

int tarn_socket_path_served(const char *path)
{
    return path != nullptr && socket_path_served(path) ? 1 : 0;
}
