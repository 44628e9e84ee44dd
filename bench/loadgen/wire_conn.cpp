/*
 * Moves bytes between a non-blocking stream socket and two growable queues. Requests are appended
 * at the send queue's tail and flushed from its head; received bytes wait in the other queue until
 * the session consumes them. Consuming only advances head, while reserving may shift or reallocate
 * the storage, so a pointer into a queue holds only until the next reserve.
 */
#include "wire_conn.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int byte_queue_reserve(byte_queue *q, size_t extra)
{
    if (q->cap - q->tail >= extra)
        return 0;
    /* Move the pending bytes to the front before growing, but only when they are no more than
     * what was consumed before them, so that moving costs at most as much as receiving did. */
    size_t pending = q->tail - q->head;
    if (q->head > 0 && pending <= q->head) {
        memmove(q->data, q->data + q->head, pending);
        q->head = 0;
        q->tail = pending;
    }
    if (q->cap - q->tail >= extra)
        return 0;
    size_t want = q->cap ? q->cap : 64 * 1024;
    // An empty queue asked for 256 KiB doubles from 64 to 128 to 256 KiB. The test before each
    // doubling keeps want from overflowing.
    while (want - q->tail < extra) {
        if (want > SIZE_MAX / 2)
            return -ENOMEM;
        want *= 2;
    }
    auto *grown = static_cast<uint8_t *>(realloc(q->data, want));
    if (grown == nullptr)
        return -ENOMEM;
    q->data = grown;
    q->cap = want;
    return 0;
}

void byte_queue_consume(byte_queue *q, size_t n)
{
    q->head += n;
    // Rewinding an emptied queue regains its whole capacity without moving anything.
    if (q->head == q->tail)
        q->head = q->tail = 0;
}

void byte_queue_free(byte_queue *q)
{
    free(q->data);
    memset(q, 0, sizeof(*q));
}

int wire_conn_open(wire_conn *c, const char *path)
{
    memset(c, 0, sizeof(*c));
    // Set before anything can fail: after the memset fd is 0, and wire_conn_close() would close
    // that descriptor.
    c->fd = -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof(addr.sun_path)) {
        fprintf(stderr, "socket path too long: %s\n", path);
        return -ENAMETOOLONG;
    }
    strcpy(addr.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        int err = errno;
        fprintf(stderr, "connect %s: %s\n", path, strerror(err));
        close(fd);
        return -err;
    }
    // Switched only after connect(), which therefore finishes or fails above instead of staying
    // pending.
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        int err = errno;
        close(fd);
        return -err;
    }
    c->fd = fd;
    return 0;
}

void wire_conn_close(wire_conn *c)
{
    if (c->fd >= 0)
        close(c->fd);
    c->fd = -1;
    byte_queue_free(&c->out);
    byte_queue_free(&c->in);
}

long wire_conn_flush(wire_conn *c)
{
    long sent_total = 0;
    while (byte_queue_len(&c->out) > 0) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE; SIGPIPE would by default end the process.
        ssize_t n = send(c->fd, c->out.data + c->out.head, byte_queue_len(&c->out), MSG_NOSIGNAL);
        if (n > 0) {
            byte_queue_consume(&c->out, static_cast<size_t>(n));
            sent_total += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        return n < 0 ? -errno : -EPIPE;
    }
    return sent_total;
}

long wire_conn_fill(wire_conn *c, size_t max_bytes)
{
    long got_total = 0;
    // The limit is tested between calls and each recv() may fill all the free room, so the total
    // can exceed max_bytes.
    while (static_cast<size_t>(got_total) < max_bytes) {
        if (byte_queue_reserve(&c->in, 256 * 1024) != 0)
            return -ENOMEM;
        size_t room = c->in.cap - c->in.tail;
        ssize_t n = recv(c->fd, c->in.data + c->in.tail, room, 0);
        if (n > 0) {
            c->in.tail += static_cast<size_t>(n);
            got_total += n;
            continue;
        }
        // The room is at least 256 KiB, so 0 means end of stream. Bytes received earlier in this
        // call are still returned.
        if (n == 0) {
            c->peer_closed = true;
            break;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            break;
        return -errno;
    }
    return got_total;
}

void wire_conn_wait(wire_conn *c, int timeout_ms)
{
    wire_conn_wait_ns(c, static_cast<uint64_t>(timeout_ms) * 1000000u);
}

void wire_conn_wait_ns(wire_conn *c, uint64_t timeout_ns)
{
    pollfd p{};
    p.fd = c->fd;
    p.events = POLLIN;
    if (byte_queue_len(&c->out) > 0)
        p.events |= POLLOUT;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(timeout_ns / 1000000000u);
    ts.tv_nsec = static_cast<long>(timeout_ns % 1000000000u);
    // The result is ignored: after readiness, timeout or a signal the caller simply tries its I/O
    // again.
    ppoll(&p, 1, &ts, nullptr);
}
