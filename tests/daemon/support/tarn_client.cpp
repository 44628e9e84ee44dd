/*
 * Speaks the daemon's socket protocol over a blocking Unix stream socket. A builder fills a
 * request, the codec encodes it, and the send loop writes the bytes out. On the way back, received
 * chunks gather in the client's rx buffer until a whole response can be cut from its front, so a
 * response may arrive in pieces or together with the next one. Waiting is bounded by a deadline
 * fixed at the start of the call, while sending has no time limit. Failures come back as negative
 * errno values.
 */
#include "tarn_client.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

using clock_type = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as an endless wait. Fractions are cut off:
// 250.7 ms left gives 250.
int remaining_ms(clock_type::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

uint32_t load_u32_le(const uint8_t *p)
{
    // The casts come before the shifts so that a top byte of 0x80 or more is not shifted into the
    // sign bit of an int. Bytes 00 10 00 00 give 0x1000, that is 4096.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

/* Decodes one response from the front of rx if a whole one is there: 1 decoded, 0 need more,
 * -EPROTO a whole message that does not decode. */
int take_response(tarn_client *c, tarn_resp *resp)
{
    if (c->rx.size() < TARN_RESP_HEADER_SIZE) {
        return 0;
    }
    // The payload length sits at offset 8 of the header, little-endian. With 4096 there, the
    // message is complete once rx holds the header size plus 4096 bytes. The 64-bit sum cannot
    // wrap for a length near the 32-bit limit.
    uint64_t whole = TARN_RESP_HEADER_SIZE + static_cast<uint64_t>(load_u32_le(&c->rx[8]));
    if (c->rx.size() < whole) {
        return 0;
    }
    *resp = tarn_resp{};
    size_t used = tarn_deserialize_resp(c->rx.data(), c->rx.size(), resp);
    // The decoder must consume exactly the length the header announced, otherwise the next message
    // would be cut at the wrong place. The bytes stay in rx after such an error.
    if (used == 0 || used != whole) {
        tarn_resp_release(resp);
        return -EPROTO;
    }
    // Only this message is removed; bytes of a following response stay for the next call.
    c->rx.erase(c->rx.begin(), c->rx.begin() + static_cast<std::ptrdiff_t>(used));
    return 1;
}

/* Reads what is there, waiting at most until `deadline`: >0 bytes read, 0 end of stream,
 * -ETIMEDOUT, or a negative errno. */
int fill_rx(tarn_client *c, clock_type::time_point deadline)
{
    // A hangup also wakes poll without being asked for, and the read below then reports the end of
    // the stream.
    struct pollfd pfd = {c->fd, POLLIN, 0};
    int ready = poll(&pfd, 1, remaining_ms(deadline));
    if (ready == 0) {
        return -ETIMEDOUT;
    }
    if (ready < 0) {
        return errno == EINTR ? -ETIMEDOUT : -errno;
    }
    uint8_t chunk[64 * 1024];
    ssize_t n = read(c->fd, chunk, sizeof(chunk));
    if (n < 0) {
        // A reset counts as end of stream, so both callers treat it like an orderly close.
        return errno == ECONNRESET ? 0 : -errno;
    }
    c->rx.insert(c->rx.end(), chunk, chunk + n);
    return static_cast<int>(n);
}

} // namespace

int tarn_client_connect(tarn_client *c, const char *path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -errno;
    }
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The structure was zeroed and the last byte is left out of the copy, so the path is always
    // terminated.
    strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
        // Saved first, since close may overwrite errno.
        int rc = -errno;
        close(fd);
        return rc;
    }
    c->fd = fd;
    c->rx.clear();
    return 0;
}

void tarn_client_close(tarn_client *c)
{
    if (c->fd >= 0) {
        close(c->fd);
    }
    // The -1 makes a second close harmless.
    c->fd = -1;
    c->rx.clear();
}

int tarn_client_send_bytes(tarn_client *c, const void *buf, size_t len)
{
    const auto *p = static_cast<const uint8_t *>(buf);
    size_t sent = 0;
    while (sent < len) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that
        // would kill the test process. A short send just moves the loop on to the rest.
        ssize_t n = send(c->fd, p + sent, len - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -errno;
        }
        sent += static_cast<size_t>(n);
    }
    return 0;
}

std::vector<uint8_t> tarn_client_encode(const tarn_req *req)
{
    // An upper bound, cut to the encoded size afterwards. A batch of 3 items with length 0
    // reserves the header plus 64 plus 36 bytes. A READ's length is counted too, which only makes
    // the buffer larger.
    size_t cap = TARN_REQ_HEADER_SIZE + 64 + static_cast<size_t>(req->length) +
                 12u * static_cast<size_t>(req->add_ref_count);
    std::vector<uint8_t> buf(cap);
    size_t n = tarn_serialize_req(req, buf.data(), buf.size());
    buf.resize(n);
    return buf;
}

int tarn_client_send(tarn_client *c, const tarn_req *req)
{
    std::vector<uint8_t> bytes = tarn_client_encode(req);
    if (bytes.empty()) {
        return -EINVAL;
    }
    return tarn_client_send_bytes(c, bytes.data(), bytes.size());
}

int tarn_client_recv(tarn_client *c, tarn_resp *resp, int timeout_ms)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Tried before the socket is touched, so a response already buffered is returned even with
        // a timeout of 0. After a timeout, a partial response stays in rx and a later call can
        // complete it.
        int taken = take_response(c, resp);
        if (taken != 0) {
            return taken > 0 ? 0 : taken;
        }
        int n = fill_rx(c, deadline);
        if (n == 0) {
            return -ECONNRESET;
        }
        if (n < 0) {
            return n;
        }
    }
}

// Answers are not matched to requests: if an earlier response is still unread, that one is
// returned.
int tarn_client_call(tarn_client *c, const tarn_req *req, tarn_resp *resp, int timeout_ms)
{
    int rc = tarn_client_send(c, req);
    return rc != 0 ? rc : tarn_client_recv(c, resp, timeout_ms);
}

bool tarn_client_wait_closed(tarn_client *c, int timeout_ms)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        size_t before = c->rx.size();
        int n = fill_rx(c, deadline);
        if (n == 0) {
            // Bytes left in rx from before the call count as well as those read during it, so the
            // result is true only for a stream that ended with nothing undecoded.
            return before == 0 && c->rx.empty();
        }
        if (n < 0) {
            return false;
        }
    }
}

void tarn_resp_release(tarn_resp *resp)
{
    // The data must come from malloc. Clearing the pointer allows a repeated release, and free
    // accepts null.
    free(resp->data);
    resp->data = nullptr;
}

// As in the other builders, the request starts zeroed: the encoder's size bound reads length and
// add_ref_count whatever the opcode.
tarn_req tarn_make_create(uint64_t size_hint)
{
    tarn_req r{};
    r.opcode = TARN_OP_CREATE;
    r.size_hint = size_hint;
    return r;
}

tarn_req tarn_make_open(uint64_t blob_id)
{
    tarn_req r{};
    r.opcode = TARN_OP_OPEN;
    r.blob_id = blob_id;
    return r;
}

tarn_req tarn_make_read(uint64_t handle_id, uint64_t offset, uint64_t length)
{
    tarn_req r{};
    r.opcode = TARN_OP_READ;
    r.handle_id = handle_id;
    r.offset = offset;
    r.length = length;
    return r;
}

tarn_req tarn_make_write(uint64_t handle_id, uint64_t offset, const uint8_t *data, uint64_t length,
                         uint32_t flags)
{
    tarn_req r{};
    r.opcode = TARN_OP_WRITE;
    r.handle_id = handle_id;
    r.offset = offset;
    r.length = length;
    r.write_flags = flags;
    r.data = const_cast<uint8_t *>(data); /* only read by the encoder */
    return r;
}

// The new size travels in size_hint, the field CREATE also uses.
tarn_req tarn_make_resize(uint64_t handle_id, uint64_t new_size)
{
    tarn_req r{};
    r.opcode = TARN_OP_RESIZE;
    r.handle_id = handle_id;
    r.size_hint = new_size;
    return r;
}

tarn_req tarn_make_sync_md(uint64_t handle_id)
{
    tarn_req r{};
    r.opcode = TARN_OP_SYNC_MD;
    r.handle_id = handle_id;
    return r;
}

tarn_req tarn_make_close(uint64_t handle_id)
{
    tarn_req r{};
    r.opcode = TARN_OP_CLOSE;
    r.handle_id = handle_id;
    return r;
}

tarn_req tarn_make_delete(uint64_t blob_id)
{
    tarn_req r{};
    r.opcode = TARN_OP_DELETE;
    r.blob_id = blob_id;
    return r;
}

tarn_req tarn_make_add_ref(uint64_t handle_id, uint32_t delta)
{
    tarn_req r{};
    r.opcode = TARN_OP_ADD_REF;
    r.handle_id = handle_id;
    r.ref_delta = delta;
    return r;
}

tarn_req tarn_make_add_ref_batch(const tarn_add_ref_item *items, uint32_t count)
{
    tarn_req r{};
    r.opcode = TARN_OP_ADD_REF_BATCH;
    r.add_ref_count = count;
    r.add_ref_items = const_cast<tarn_add_ref_item *>(items); /* only read by the encoder */
    return r;
}

tarn_req tarn_make_reset()
{
    tarn_req r{};
    r.opcode = TARN_OP_RESET_BLOBSTORE;
    return r;
}
