/* The intake's cutting of a connection's byte stream, driven call by call: the read callback is
 * invoked directly on a connection over a socketpair, and dispatch is replaced by a recorder. */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "daemon/intake.h"
#include "daemon/spdk_engine_wrapper.h"
#include "proto/ipc_proto.h"

namespace
{

struct dispatched {
    uint32_t opcode;
    uint64_t handle_id;
    uint64_t length;
    tarn_conn *conn;
};

std::vector<dispatched> g_dispatched;
int g_dispatch_result = 0;

} // namespace

/* Stands in for the engine: records each request and frees it, as the engine would. */
int dispatch_to_worker(struct tarn_req *req)
{
    g_dispatched.push_back({req->opcode, req->handle_id, req->length, req->conn});
    free(req->data);
    free(req->add_ref_items);
    free(req);
    return g_dispatch_result;
}

namespace
{

std::vector<uint8_t> encode(const tarn_req &req)
{
    std::vector<uint8_t> buf(64 + req.length);
    buf.resize(tarn_serialize_req(&req, buf.data(), buf.size()));
    return buf;
}

std::vector<uint8_t> read_req(uint64_t handle_id, uint64_t length)
{
    tarn_req r{};
    r.opcode = TARN_OP_READ;
    r.handle_id = handle_id;
    r.length = length;
    return encode(r);
}

/* A reactor record without epoll or socket, and one connection over a socketpair; the test
 * writes into `peer` and calls the read callback itself. */
class intake : public ::testing::Test
{
  protected:
    tarn_reactor *reactor = nullptr;
    tarn_conn *conn = nullptr;
    int peer = -1;

    void SetUp() override
    {
        g_dispatched.clear();
        g_dispatch_result = 0;
        reactor = static_cast<tarn_reactor *>(calloc(1, sizeof(tarn_reactor)));
        ASSERT_NE(nullptr, reactor);
        reactor->epfd = -1;
        reactor->listen_fd = -1;
        intake_install_callbacks(&reactor->opts);
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        ASSERT_EQ(0, fcntl(fds[0], F_SETFL, O_NONBLOCK));
        peer = fds[1];
        conn = static_cast<tarn_conn *>(calloc(1, sizeof(tarn_conn)));
        ASSERT_NE(nullptr, conn);
        conn->fd = fds[0];
        conn->reactor = reactor;
        reactor->opts.on_accept(conn, nullptr);
    }

    void TearDown() override
    {
        if (!conn->closed) {
            tarn_conn_close(conn);
        }
        tarn_reactor_destroy(reactor); /* frees the closed connection record */
        close(peer);
    }

    void send(const std::vector<uint8_t> &bytes, size_t from = 0, size_t n = SIZE_MAX)
    {
        n = std::min(n, bytes.size() - from);
        ASSERT_EQ(static_cast<ssize_t>(n), write(peer, bytes.data() + from, n));
    }

    void readable() { reactor->opts.on_read(conn, nullptr); }

    conn_rx_ctx *rx() { return static_cast<conn_rx_ctx *>(tarn_conn_get_ctx(conn)); }
};

TEST_F(intake, accept_gives_a_zeroed_16_mib_buffer_and_close_frees_it)
{
    ASSERT_NE(nullptr, rx());
    EXPECT_EQ(16u * 1024 * 1024, rx()->cap);
    EXPECT_EQ(0u, rx()->len);
    tarn_conn_close(conn);
    EXPECT_EQ(nullptr, tarn_conn_get_ctx(conn));
}

TEST_F(intake, request_split_across_reads_is_dispatched_when_complete)
{
    std::vector<uint8_t> req = read_req(7, 512);
    send(req, 0, 5);
    readable();
    EXPECT_TRUE(g_dispatched.empty());
    EXPECT_EQ(5u, rx()->len);
    send(req, 5, 10);
    readable();
    EXPECT_TRUE(g_dispatched.empty());
    send(req, 15);
    readable();
    ASSERT_EQ(1u, g_dispatched.size());
    EXPECT_EQ(7u, g_dispatched[0].handle_id);
    EXPECT_EQ(512u, g_dispatched[0].length);
    EXPECT_EQ(conn, g_dispatched[0].conn);
    EXPECT_EQ(0u, rx()->len);
}

TEST_F(intake, request_arriving_byte_by_byte_is_dispatched_once)
{
    std::vector<uint8_t> req = read_req(9, 1);
    for (size_t i = 0; i < req.size(); ++i) {
        send(req, i, 1);
        readable();
        EXPECT_EQ(i + 1 == req.size() ? 1u : 0u, g_dispatched.size()) << "after byte " << i;
    }
}

TEST_F(intake, several_requests_in_one_read_are_dispatched_in_order_and_the_tail_kept)
{
    std::vector<uint8_t> stream;
    for (uint64_t id = 1; id <= 3; ++id) {
        std::vector<uint8_t> one = read_req(id, id * 10);
        stream.insert(stream.end(), one.begin(), one.end());
    }
    std::vector<uint8_t> fourth = read_req(4, 40);
    stream.insert(stream.end(), fourth.begin(), fourth.begin() + 11);
    send(stream);
    readable();
    ASSERT_EQ(3u, g_dispatched.size());
    for (uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(i + 1, g_dispatched[i].handle_id);
    }
    EXPECT_EQ(11u, rx()->len);
    EXPECT_TRUE(std::equal(fourth.begin(), fourth.begin() + 11, rx()->buf)) << "tail compacted";
    send(fourth, 11);
    readable();
    ASSERT_EQ(4u, g_dispatched.size());
    EXPECT_EQ(4u, g_dispatched[3].handle_id);
    /* Each dispatched request was announced to the reactor for its answer. */
    EXPECT_EQ(4u, conn->responses_in_flight);
}

TEST_F(intake, failed_dispatch_does_not_stop_the_requests_behind_it)
{
    g_dispatch_result = -EBADF;
    std::vector<uint8_t> stream = read_req(1, 1);
    std::vector<uint8_t> second = read_req(2, 1);
    stream.insert(stream.end(), second.begin(), second.end());
    send(stream);
    readable();
    EXPECT_EQ(2u, g_dispatched.size());
    EXPECT_FALSE(conn->closed);
}

TEST_F(intake, undecodable_request_blocks_its_connection_for_good)
{
    std::vector<uint8_t> good = read_req(1, 1);
    std::vector<uint8_t> bad = {12, 0, 0, 0, 8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<uint8_t> stream = good;
    stream.insert(stream.end(), bad.begin(), bad.end());
    stream.insert(stream.end(), good.begin(), good.end());
    send(stream);
    readable();
    ASSERT_EQ(1u, g_dispatched.size());
    EXPECT_EQ(bad.size() + good.size(), rx()->len);
    send(good);
    readable();
    EXPECT_EQ(1u, g_dispatched.size());
    EXPECT_FALSE(conn->closed) << "kept open until the peer closes or the buffer fills";
}

TEST_F(intake, end_of_stream_drops_complete_requests_of_the_same_call)
{
    std::vector<uint8_t> stream = read_req(1, 1);
    send(stream);
    send(stream);
    ASSERT_EQ(0, shutdown(peer, SHUT_WR));
    readable();
    EXPECT_TRUE(g_dispatched.empty());
    EXPECT_TRUE(conn->closed);
}

TEST_F(intake, buffer_filled_by_one_request_closes_the_connection)
{
    /* A WRITE that would take exactly 16 MiB: complete only when the buffer is full. */
    const uint32_t payload_len = 16u * 1024 * 1024 - 8;
    std::vector<uint8_t> chunk(64 * 1024, 0);
    chunk[0] = TARN_OP_WRITE;
    for (int i = 0; i < 4; ++i) {
        chunk[4 + i] = static_cast<uint8_t>(payload_len >> (8 * i));
    }
    size_t sent = 0;
    while (!conn->closed && sent <= 16u * 1024 * 1024) {
        send(chunk);
        sent += chunk.size();
        chunk.assign(chunk.size(), 0);
        readable();
    }
    EXPECT_TRUE(conn->closed);
    EXPECT_EQ(16u * 1024 * 1024, sent);
    EXPECT_TRUE(g_dispatched.empty());
}

} // namespace
