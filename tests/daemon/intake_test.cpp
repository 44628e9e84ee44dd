/* The intake's cutting of a connection's byte stream, driven call by call: the read callback is
 * invoked directly on a connection over a socketpair, and dispatch is replaced by a recorder. */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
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
int g_interrupted_reads = 0; /* reads still to fail with EINTR */

} // namespace

/* Stands in for libc's read in this binary, so that a test can make reads fail with EINTR. */
extern "C" ssize_t read(int fd, void *buf, size_t n)
{
    if (g_interrupted_reads > 0) {
        g_interrupted_reads--;
        errno = EINTR;
        return -1;
    }
    return syscall(SYS_read, fd, buf, n);
}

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

/* Every opcode's request prints its "[req][NAME]" line, in arrival order, nothing else. */
TEST_F(intake, each_decoded_request_prints_its_line)
{
    std::vector<uint8_t> stream;
    std::string expected;
    for (uint32_t op = TARN_OP_FIRST; op <= TARN_OP_LAST; ++op) {
        tarn_req r{};
        r.opcode = op; /* every body may be all zeros: no payload, no batch items */
        std::vector<uint8_t> one = encode(r);
        ASSERT_FALSE(one.empty()) << "opcode " << op;
        stream.insert(stream.end(), one.begin(), one.end());
        expected += std::string("[req][") + cast_opcode2string(op) + "]\n";
    }
    send(stream);
    fflush(stdout);
    ::testing::internal::CaptureStdout();
    readable();
    EXPECT_EQ(expected, ::testing::internal::GetCapturedStdout());
    EXPECT_EQ(size_t{TARN_OP_LAST - TARN_OP_FIRST + 1}, g_dispatched.size());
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

/* Requests that arrive with the end of the stream are still dispatched; the connection then
 * closes once their answers are out (at once when there are none). */
struct eof_case {
    const char *name;
    int requests;
};

class intake_eof : public intake, public ::testing::WithParamInterface<eof_case>
{
};

TEST_P(intake_eof, requests_before_end_of_stream_are_dispatched_then_closed_when_answered)
{
    const int requests = GetParam().requests;
    for (int i = 0; i < requests; ++i) {
        send(read_req(static_cast<uint64_t>(i + 1), 1));
    }
    ASSERT_EQ(0, shutdown(peer, SHUT_WR));
    readable();
    ASSERT_EQ(static_cast<size_t>(requests), g_dispatched.size());
    for (int i = 0; i < requests; ++i) {
        EXPECT_EQ(static_cast<uint64_t>(i + 1), g_dispatched[i].handle_id);
    }
    if (requests == 0) {
        EXPECT_TRUE(conn->closed) << "nothing to answer: closed at once";
    } else {
        EXPECT_FALSE(conn->closed) << "closed only once the answers are out";
        EXPECT_TRUE(conn->close_when_drained);
    }
}

INSTANTIATE_TEST_SUITE_P(intake, intake_eof,
                         ::testing::Values(eof_case{"no_requests", 0}, eof_case{"two", 2}),
                         [](const ::testing::TestParamInfo<eof_case> &info) {
                             return std::string(info.param.name);
                         });

std::vector<uint8_t> close_req(uint64_t handle_id)
{
    tarn_req r{};
    r.opcode = TARN_OP_CLOSE;
    r.handle_id = handle_id;
    return encode(r);
}

/* More complete requests than the buffer holds arrive in one go: they are decoded as the
 * buffer fills, none lost and the connection kept. The buffer is shrunk to show it. */
TEST_F(intake, complete_requests_beyond_the_buffer_are_decoded_as_it_fills)
{
    rx()->cap = 4096;
    std::vector<uint8_t> stream;
    for (uint64_t id = 1; id <= 1000; ++id) {
        std::vector<uint8_t> one = close_req(id);
        stream.insert(stream.end(), one.begin(), one.end());
    }
    ASSERT_GT(stream.size(), 3 * rx()->cap);
    send(stream);
    readable();
    EXPECT_FALSE(conn->closed);
    ASSERT_EQ(1000u, g_dispatched.size());
    for (uint64_t i = 0; i < 1000; ++i) {
        ASSERT_EQ(i + 1, g_dispatched[i].handle_id) << "in order";
    }
}

/* A connection that has reached its backlog stops being read, keeps the rest of its stream
 * for later and is resumed where it stopped once its answers are out. */
struct backlog_case {
    const char *name;
    std::vector<uint8_t> (*one)(uint64_t id);
    size_t admitted; /* requests dispatched before the pause */
};

std::vector<uint8_t> read_1_mib(uint64_t id)
{
    return read_req(id, 1u << 20);
}

class intake_backlog : public intake, public ::testing::WithParamInterface<backlog_case>
{
};

TEST_P(intake_backlog, pauses_at_its_bound_and_resumes_where_it_stopped)
{
    const backlog_case c = GetParam();
    const size_t total = c.admitted + 10;
    std::vector<uint8_t> stream;
    for (uint64_t id = 1; id <= total; ++id) {
        std::vector<uint8_t> one = c.one(id);
        stream.insert(stream.end(), one.begin(), one.end());
    }
    send(stream);
    readable();
    ASSERT_EQ(c.admitted, g_dispatched.size());
    EXPECT_TRUE(conn->input_paused);
    EXPECT_FALSE(conn->closed);
    /* What the reactor does once the answers are out: nothing awaited, on_read again. */
    conn->responses_in_flight = 0;
    conn->awaited_bytes = 0;
    conn->input_paused = 0;
    reactor->watched_conns = 0;
    readable();
    ASSERT_EQ(total, g_dispatched.size());
    for (uint64_t i = 0; i < total; ++i) {
        ASSERT_EQ(i + 1, g_dispatched[i].handle_id) << "in order";
    }
    EXPECT_FALSE(conn->input_paused);
}

INSTANTIATE_TEST_SUITE_P(intake, intake_backlog,
                         ::testing::Values(backlog_case{"answers", close_req,
                                                        TARN_CONN_BACKLOG_MAX_RESPONSES},
                                           backlog_case{"read_bytes", read_1_mib,
                                                        TARN_CONN_BACKLOG_MAX_BYTES / (1u << 20)}),
                         [](const ::testing::TestParamInfo<backlog_case> &info) {
                             return std::string(info.param.name);
                         });

/* A read interrupted by a signal is retried, not taken for an error. */
TEST_F(intake, interrupted_read_is_retried)
{
    send(read_req(5, 1));
    g_interrupted_reads = 2;
    readable();
    EXPECT_EQ(0, g_interrupted_reads);
    EXPECT_FALSE(conn->closed);
    ASSERT_EQ(1u, g_dispatched.size());
    EXPECT_EQ(5u, g_dispatched[0].handle_id);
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
