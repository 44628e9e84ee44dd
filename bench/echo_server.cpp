/* tarn_echo_server: the IPC limit. A minimal single-threaded epoll server on a Unix socket that
 * speaks tarn's wire format and answers every request with the message tarn would send (same
 * sizes), from blobs kept in RAM: no engine, no device, no threads, no allocation per request.
 * Reads answer what was written, so the load generator checks content against it as against the
 * daemon. Usage: tarn_echo_server <socket path> [--block] (default: spin on epoll like the
 * daemon's reactor). Stops on SIGINT or SIGTERM. */
#include "wire_conn.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

constexpr uint32_t op_create = 1, op_open = 2, op_read = 3, op_write = 4, op_delete = 8,
                   op_max = 11;
constexpr size_t rx_limit_bytes = 16u << 20; /* as the daemon's receive buffer */
/* Blob sizes are rounded up to this, as the daemon rounds to its clusters; smaller, so that a
 * create costs the echo server little. */
constexpr uint64_t blob_unit_bytes = 4096;
constexpr uint64_t max_blob_bytes = 1ULL << 32;
constexpr int max_blobs = 65536;

/* Blob ids are 1 + the slot index; a handle id is the blob id. */
struct ram_blob {
    uint8_t *data; /* null when the slot is free */
    uint64_t size_bytes;
};

ram_blob g_blobs[max_blobs];
volatile sig_atomic_t g_stop = 0;

struct echo_conn {
    int fd;
    byte_queue in;
    byte_queue out;
};

uint64_t get_u64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

uint32_t get_u32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

/* Appends a response header and reserves body_bytes after it; returns the body's start. */
uint8_t *put_answer(echo_conn *c, uint32_t opcode, int32_t status, uint32_t body_bytes)
{
    if (byte_queue_reserve(&c->out, 12 + static_cast<size_t>(body_bytes)) != 0)
        return nullptr;
    uint8_t *p = c->out.data + c->out.tail;
    memcpy(p, &opcode, 4);
    memcpy(p + 4, &status, 4);
    memcpy(p + 8, &body_bytes, 4);
    c->out.tail += 12 + static_cast<size_t>(body_bytes);
    return p + 12;
}

ram_blob *find_blob(uint64_t id)
{
    if (id == 0 || id > static_cast<uint64_t>(max_blobs) || g_blobs[id - 1].data == nullptr)
        return nullptr;
    return &g_blobs[id - 1];
}

int answer_create(echo_conn *c, uint64_t size_hint)
{
    uint64_t size = (size_hint + blob_unit_bytes - 1) / blob_unit_bytes * blob_unit_bytes;
    if (size == 0)
        size = blob_unit_bytes;
    int slot = 0;
    while (slot < max_blobs && g_blobs[slot].data != nullptr)
        slot++;
    uint8_t *data = nullptr;
    if (slot < max_blobs && size <= max_blob_bytes)
        data = static_cast<uint8_t *>(calloc(1, size));
    if (data == nullptr)
        return put_answer(c, op_create, -ENOSPC, 0) ? 0 : -ENOMEM;
    g_blobs[slot] = {data, size};
    uint64_t id = static_cast<uint64_t>(slot) + 1;
    uint8_t *body = put_answer(c, op_create, 0, 16);
    if (body == nullptr)
        return -ENOMEM;
    memcpy(body, &id, 8);
    memcpy(body + 8, &id, 8);
    return 0;
}

int answer_open(echo_conn *c, uint64_t id)
{
    ram_blob *b = find_blob(id);
    if (b == nullptr)
        return put_answer(c, op_open, -ENOENT, 0) ? 0 : -ENOMEM;
    uint8_t *body = put_answer(c, op_open, 0, 16);
    if (body == nullptr)
        return -ENOMEM;
    memcpy(body, &id, 8);
    memcpy(body + 8, &b->size_bytes, 8);
    return 0;
}

bool range_ok(const ram_blob *b, uint64_t offset, uint64_t length)
{
    return b != nullptr && offset <= b->size_bytes && length <= b->size_bytes - offset &&
           length <= (1u << 20);
}

int answer_read(echo_conn *c, const uint8_t *body)
{
    ram_blob *b = find_blob(get_u64(body));
    uint64_t offset = get_u64(body + 8), length = get_u64(body + 16);
    if (!range_ok(b, offset, length))
        return put_answer(c, op_read, b ? -ERANGE : -EBADF, 0) ? 0 : -ENOMEM;
    uint8_t *out = put_answer(c, op_read, 0, static_cast<uint32_t>(8 + length));
    if (out == nullptr)
        return -ENOMEM;
    memcpy(out, &length, 8);
    memcpy(out + 8, b->data + offset, length);
    return 0;
}

int answer_write(echo_conn *c, const uint8_t *body, uint32_t payload_len)
{
    ram_blob *b = find_blob(get_u64(body));
    uint64_t offset = get_u64(body + 8), length = get_u64(body + 16);
    if (length == 0 || !range_ok(b, offset, length))
        return put_answer(c, op_write, b ? -ENOSPC : -EBADF, 0) ? 0 : -ENOMEM;
    memcpy(b->data + offset, body + 28, length);
    (void)payload_len;
    uint8_t *out = put_answer(c, op_write, 0, 8);
    if (out == nullptr)
        return -ENOMEM;
    memcpy(out, &length, 8);
    return 0;
}

int answer_delete(echo_conn *c, uint64_t id)
{
    ram_blob *b = find_blob(id);
    if (b == nullptr)
        return put_answer(c, op_delete, -ENOENT, 0) ? 0 : -ENOMEM;
    free(b->data);
    *b = {nullptr, 0};
    return put_answer(c, op_delete, 0, 0) ? 0 : -ENOMEM;
}

/* The body size each opcode needs (WRITE: at least); -1 for an invalid opcode. */
long body_bytes_needed(uint32_t opcode)
{
    static const long sizes[] = {-1, 8, 8, 24, 28, 16, 8, 8, 8, 12, 4, 0};
    return opcode <= op_max ? sizes[opcode] : -1;
}

/* Answers one whole request; -EPROTO for one that does not decode (no answer, as the daemon). */
int answer_request(echo_conn *c, uint32_t opcode, const uint8_t *body, uint32_t payload_len)
{
    long need = body_bytes_needed(opcode);
    if (need < 0 || (opcode != op_write && payload_len != need) ||
        (opcode == op_write && (payload_len < 28 || payload_len - 28 != get_u64(body + 16))))
        return -EPROTO;
    switch (opcode) {
    case op_create:
        return answer_create(c, get_u64(body));
    case op_open:
        return answer_open(c, get_u64(body));
    case op_read:
        return answer_read(c, body);
    case op_write:
        return answer_write(c, body, payload_len);
    case op_delete:
        return answer_delete(c, get_u64(body));
    default: /* resize, sync, close and the reference changes: a bare success */
        return put_answer(c, opcode, 0, 0) ? 0 : -ENOMEM;
    }
}

/* Answers every complete request in the receive buffer; a negative errno closes the connection. */
int answer_all(echo_conn *c)
{
    while (byte_queue_len(&c->in) >= 8) {
        const uint8_t *p = c->in.data + c->in.head;
        uint32_t opcode = get_u32(p), payload_len = get_u32(p + 4);
        if (8 + static_cast<size_t>(payload_len) >= rx_limit_bytes)
            return -EMSGSIZE;
        if (byte_queue_len(&c->in) < 8 + static_cast<size_t>(payload_len))
            return 0;
        int rc = answer_request(c, opcode, p + 8, payload_len);
        if (rc != 0)
            return rc;
        byte_queue_consume(&c->in, 8 + static_cast<size_t>(payload_len));
    }
    return 0;
}

/* Reads what is there, answers it and sends what can be sent; a negative errno closes. */
int serve(echo_conn *c)
{
    for (;;) {
        if (byte_queue_reserve(&c->in, 256 * 1024) != 0)
            return -ENOMEM;
        ssize_t n = recv(c->fd, c->in.data + c->in.tail, c->in.cap - c->in.tail, 0);
        if (n > 0) {
            c->in.tail += static_cast<size_t>(n);
            continue;
        }
        if (n == 0)
            return -EPIPE;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN)
            break;
        return -errno;
    }
    int rc = answer_all(c);
    if (rc != 0)
        return rc;
    while (byte_queue_len(&c->out) > 0) {
        ssize_t n = send(c->fd, c->out.data + c->out.head, byte_queue_len(&c->out), MSG_NOSIGNAL);
        if (n > 0) {
            byte_queue_consume(&c->out, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            break;
        return -EPIPE;
    }
    return 0;
}

int listen_on(const char *path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof(addr.sun_path))
        return -ENAMETOOLONG;
    strcpy(addr.sun_path, path);
    unlink(path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd, 128) != 0) {
        int err = errno;
        close(fd);
        return -err;
    }
    return fd;
}

void close_conn(int epfd, echo_conn *c)
{
    epoll_ctl(epfd, EPOLL_CTL_DEL, c->fd, nullptr);
    close(c->fd);
    byte_queue_free(&c->in);
    byte_queue_free(&c->out);
    free(c);
}

void accept_all(int epfd, int listen_fd)
{
    for (;;) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        auto *c = static_cast<echo_conn *>(calloc(1, sizeof(echo_conn)));
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
        ev.data.ptr = c;
        if (c == nullptr || epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
            free(c);
            close(fd);
            continue;
        }
        c->fd = fd;
    }
}

void on_signal(int)
{
    g_stop = 1;
}

int run_loop(int listen_fd, bool spin)
{
    int epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0)
        return -errno;
    epoll_event lev{};
    lev.events = EPOLLIN;
    lev.data.ptr = nullptr;
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, listen_fd, &lev) != 0)
        return -errno;
    epoll_event events[64];
    while (!g_stop) {
        int n = epoll_wait(epfd, events, 64, spin ? 0 : 100);
        for (int i = 0; i < n; i++) {
            auto *c = static_cast<echo_conn *>(events[i].data.ptr);
            if (c == nullptr) {
                accept_all(epfd, listen_fd);
                continue;
            }
            if (serve(c) != 0)
                close_conn(epfd, c);
        }
    }
    close(epfd);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3 || (argc == 3 && strcmp(argv[2], "--block") != 0)) {
        fprintf(stderr, "usage: tarn_echo_server <socket path> [--block]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    int listen_fd = listen_on(argv[1]);
    if (listen_fd < 0) {
        fprintf(stderr, "listen %s: %s\n", argv[1], strerror(-listen_fd));
        return 1;
    }
    printf("echo server listening on %s\n", argv[1]);
    fflush(stdout);
    int rc = run_loop(listen_fd, argc == 2);
    close(listen_fd);
    unlink(argv[1]);
    return rc == 0 ? 0 : 1;
}
