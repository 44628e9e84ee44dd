/* How the daemon cuts each connection's byte stream into requests: split and pipelined
 * requests, undecodable requests, the receive buffer's limit, and the lines it prints. */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sys/socket.h>
#include <thread>

#include "e2e_fixture.h"

namespace
{

size_t count_of(const std::string &haystack, const std::string &needle)
{
    size_t n = 0;
    for (size_t pos = haystack.find(needle); pos != std::string::npos;
         pos = haystack.find(needle, pos + 1)) {
        ++n;
    }
    return n;
}

/* Sends `bytes` in pieces of `piece` bytes with a pause between them, so that the daemon sees
 * them in separate reads. */
void send_in_pieces(tarn_client *c, const std::vector<uint8_t> &bytes, size_t piece)
{
    for (size_t at = 0; at < bytes.size(); at += piece) {
        size_t n = std::min(piece, bytes.size() - at);
        ASSERT_EQ(0, tarn_client_send_bytes(c, bytes.data() + at, n));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

TEST_F(tarn_e2e, split_and_pipelined_requests_are_each_answered_once)
{
    tarn_client c;
    connect(&c);
    tarn_test_blob blob = create(&c, mib);
    std::vector<uint8_t> data = byte_pattern(3, 0, 64 * 1024);
    write(&c, blob.handle_id, 0, data);

    /* Reads of distinct lengths, so that each answer names its request even when they
     * complete out of order. */
    const uint64_t lengths[] = {1, 100, 4096, 5000, 65536};
    std::vector<uint8_t> stream;
    for (uint64_t len : lengths) {
        tarn_req req = tarn_make_read(blob.handle_id, 0, len);
        std::vector<uint8_t> one = tarn_client_encode(&req);
        stream.insert(stream.end(), one.begin(), one.end());
    }
    const size_t pieces[] = {stream.size(), 1, 7, 31};
    for (size_t piece : pieces) {
        send_in_pieces(&c, stream, piece);
        std::vector<bool> seen(std::size(lengths), false);
        for (size_t i = 0; i < std::size(lengths); ++i) {
            tarn_resp resp{};
            ASSERT_EQ(0, tarn_client_recv(&c, &resp, tarn_call_timeout_ms)) << "piece " << piece;
            ASSERT_EQ(0, resp.status);
            size_t which = std::find(std::begin(lengths), std::end(lengths), resp.length) -
                           std::begin(lengths);
            ASSERT_LT(which, std::size(lengths)) << "unexpected length " << resp.length;
            EXPECT_FALSE(seen[which]) << "answered twice: " << resp.length;
            seen[which] = true;
            EXPECT_TRUE(std::equal(resp.data, resp.data + resp.length, data.begin()));
            tarn_resp_release(&resp);
        }
        tarn_resp extra{};
        EXPECT_EQ(-ETIMEDOUT, tarn_client_recv(&c, &extra, tarn_silence_ms / 5));
    }
    EXPECT_EQ(std::size(lengths) * std::size(pieces), count_of(daemon.out(), "[req][READ]"));
}

/* Messages that do not decode: each silences its own connection for good. */
struct undecodable_case {
    const char *name;
    std::vector<uint8_t> bytes;
};

std::vector<uint8_t> header(uint32_t opcode, uint32_t payload_len, size_t body_bytes)
{
    std::vector<uint8_t> out(8 + body_bytes, 0);
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(opcode >> (8 * i));
        out[4 + i] = static_cast<uint8_t>(payload_len >> (8 * i));
    }
    return out;
}

/* A WRITE header with `payload_len` and a body whose length field says `length`; the payload
 * bytes themselves are left out. */
std::vector<uint8_t> write_with_length_field(uint32_t payload_len, uint64_t length)
{
    std::vector<uint8_t> out = header(TARN_OP_WRITE, payload_len, payload_len);
    for (int i = 0; i < 8; ++i) {
        out[8 + 16 + i] = static_cast<uint8_t>(length >> (8 * i));
    }
    return out;
}

TEST_F(tarn_e2e, undecodable_request_silences_only_its_connection)
{
    const undecodable_case cases[] = {
        {"opcode 0", header(0, 8, 8)},
        {"opcode past the last", header(TARN_OP_LAST + 1, 8, 8)},
        {"open with a 16-byte body", header(TARN_OP_OPEN, 16, 16)},
        {"reset with a body", header(TARN_OP_RESET_BLOBSTORE, 4, 4)},
        {"write whose length field passes its body", write_with_length_field(28, 5)},
    };
    tarn_client other;
    connect(&other);
    tarn_test_blob blob = create(&other, mib);
    tarn_req sync = tarn_make_sync_md(blob.handle_id);
    std::vector<uint8_t> follow = tarn_client_encode(&sync);

    for (const undecodable_case &tc : cases) {
        tarn_client bad;
        connect(&bad);
        EXPECT_EQ(0, call(&bad, tarn_make_sync_md(blob.handle_id))) << tc.name;
        std::vector<uint8_t> stream = tc.bytes;
        stream.insert(stream.end(), follow.begin(), follow.end());
        ASSERT_EQ(0, tarn_client_send_bytes(&bad, stream.data(), stream.size()));
        /* Later traffic on the same connection is not decoded either. */
        ASSERT_EQ(0, tarn_client_send_bytes(&bad, follow.data(), follow.size()));

        EXPECT_EQ(0, call(&other, tarn_make_sync_md(blob.handle_id))) << tc.name;
        tarn_resp resp{};
        EXPECT_EQ(-ETIMEDOUT, tarn_client_recv(&bad, &resp, tarn_silence_ms)) << tc.name;
        tarn_client_close(&bad);
    }
    EXPECT_EQ(0, call(&other, tarn_make_close(blob.handle_id)));
}

TEST_F(tarn_e2e, request_reaching_the_buffer_limit_closes_its_connection)
{
    tarn_client other;
    connect(&other);
    tarn_test_blob blob = create(&other, mib);

    /* A WRITE whose body would make the message 16 MiB: it can never be complete. */
    tarn_client big;
    connect(&big);
    std::vector<uint8_t> stream = write_with_length_field(16 * mib - 8, 16 * mib - 36);
    int rc = tarn_client_send_bytes(&big, stream.data(), stream.size());
    EXPECT_TRUE(rc == 0 || rc == -EPIPE || rc == -ECONNRESET) << rc;
    EXPECT_TRUE(tarn_client_wait_closed(&big, tarn_call_timeout_ms));
    EXPECT_TRUE(daemon.wait_for_output("[read] rx buffer overflow fd=", tarn_call_timeout_ms));
    EXPECT_EQ(0u, count_of(daemon.out(), "[req][WRITE]"));

    EXPECT_EQ(0, call(&other, tarn_make_sync_md(blob.handle_id)));
}

/* The descriptor in the last "client connected fd=%d" line, or -1. */
int last_connected_fd(const std::string &out)
{
    const std::string key = "client connected fd=";
    size_t pos = out.rfind(key);
    return pos == std::string::npos ? -1 : std::atoi(out.c_str() + pos + key.size());
}

TEST_F(tarn_e2e, connection_lines_are_printed)
{
    tarn_client c;
    connect(&c);
    EXPECT_EQ(-EBADF, call(&c, tarn_make_read(42, 0, 1)));
    int fd = last_connected_fd(daemon.out());
    ASSERT_GE(fd, 0);
    std::string id = std::to_string(fd);
    EXPECT_TRUE(daemon.wait_for_output("[req][READ]\n", tarn_call_timeout_ms));
    EXPECT_TRUE(daemon.wait_for_output("[dispatcher] [fd:" + id + "] dispatch error\n",
                                       tarn_call_timeout_ms));

    /* End of stream with the socket half open: the read callback meets it. */
    ASSERT_EQ(0, shutdown(c.fd, SHUT_WR));
    EXPECT_TRUE(tarn_client_wait_closed(&c, tarn_call_timeout_ms));
    EXPECT_TRUE(daemon.wait_for_output("[read] fd=" + id + " closed\n", tarn_call_timeout_ms));
    EXPECT_TRUE(daemon.wait_for_output("connection closed fd=" + id + "\n", tarn_call_timeout_ms));
}

} // namespace
