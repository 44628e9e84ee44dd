// Socket reactor on a temporary socket path: accepting, hang-ups, response sending (order,
// drops, big reads, partial sends, slow and stalled peers, peers gone, backlog bounds) and
// connection lifetime.
#include "daemon/ipc_cq.h"
#include "daemon/ipc_reactor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "scratch_dir.h"

namespace
{

using namespace std::chrono_literals;

tarn_resp *make_resp(uint32_t op, int32_t status, tarn_conn *conn)
{
    auto *r = static_cast<tarn_resp *>(calloc(1, sizeof(tarn_resp)));
    r->opcode = op;
    r->status = status;
    r->conn = conn;
    return r;
}

tarn_resp *make_read_resp(tarn_conn *conn, size_t length, uint8_t seed)
{
    tarn_resp *r = make_resp(TARN_OP_READ, 0, conn);
    r->length = length;
    r->data = static_cast<uint8_t *>(malloc(length > 0 ? length : 1));
    for (size_t i = 0; i < length; i++) {
        r->data[i] = static_cast<uint8_t>(seed + i * 31);
    }
    return r;
}

int connect_client(const std::string &path, int rcvbuf = 0)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (rcvbuf > 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    }
    timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads exactly n bytes (pausing pause_us between chunks of at most chunk bytes); fewer on
// time-out or end of stream.
std::vector<uint8_t> read_exact(int fd, size_t n, size_t chunk = 1 << 20, int pause_us = 0)
{
    std::vector<uint8_t> out(n);
    size_t got = 0;
    while (got < n) {
        ssize_t k = recv(fd, out.data() + got, std::min(chunk, n - got), 0);
        if (k <= 0) {
            break;
        }
        got += static_cast<size_t>(k);
        if (pause_us > 0) {
            usleep(pause_us);
        }
    }
    out.resize(got);
    return out;
}

// Reads one whole response and decodes it; opcode 0 when none arrived.
tarn_resp read_response(int fd, size_t chunk = 1 << 20, int pause_us = 0)
{
    tarn_resp resp{};
    std::vector<uint8_t> hdr = read_exact(fd, TARN_RESP_HEADER_SIZE);
    if (hdr.size() != TARN_RESP_HEADER_SIZE) {
        return resp;
    }
    uint32_t payload_len;
    memcpy(&payload_len, hdr.data() + 8, 4);
    std::vector<uint8_t> body = read_exact(fd, payload_len, chunk, pause_us);
    hdr.insert(hdr.end(), body.begin(), body.end());
    if (tarn_deserialize_resp(hdr.data(), hdr.size(), &resp) != hdr.size()) {
        free(resp.data);
        return tarn_resp{};
    }
    return resp;
}

bool has_data_pattern(const tarn_resp &r, size_t length, uint8_t seed)
{
    if (r.length != length || (length > 0 && r.data == nullptr)) {
        return false;
    }
    for (size_t i = 0; i < length; i++) {
        if (r.data[i] != static_cast<uint8_t>(seed + i * 31)) {
            return false;
        }
    }
    return true;
}

// Runs a reactor on its own thread and records what its callbacks see. Clients write single
// command bytes that on_read obeys: 'Q' stops the loop, 'H' announces one response in flight
// (as the intake does per request), 'F' announces a full backlog and pauses reading, 'D' asks
// for a close once drained, 'C' closes the connection from the callback, 'P' runs on_push (to
// queue responses that one drain then takes together).
struct ReactorFixture : ::testing::Test {
    std::unique_ptr<scratch_dir> scratch;
    std::string dir;
    std::string path;
    tarn_reactor *r = nullptr;
    std::thread loop;
    int run_result = -1;

    std::mutex mu;
    std::condition_variable cv;
    std::vector<tarn_conn *> accepted; // accept order
    std::set<tarn_conn *> open_conns;
    std::vector<std::string> events; // "accept 0", "read 0 <bytes>", "close 0", "write 0"
    std::vector<int> accepted_fds;
    int server_sndbuf = 0;
    bool want_write_on_accept = false;
    std::function<void(tarn_conn *)> on_stop; // runs on the reactor thread just before stop
    std::function<void()> on_push;            // runs on the reactor thread at a 'P'

    void SetUp() override
    {
        scratch = std::make_unique<scratch_dir>("tarn-reactor");
        ASSERT_FALSE(scratch->dir.empty());
        dir = scratch->dir;
        path = dir + "/s.sock";
        g_cq = CQ_Create();
    }

    void TearDown() override
    {
        if (loop.joinable()) {
            stop();
        }
        for (tarn_conn *c : std::set<tarn_conn *>(open_conns)) {
            tarn_conn_close(c); // the loop has ended: this thread is the reactor's now
        }
        tarn_reactor_destroy(r);
        CQ_Destroy(g_cq);
        g_cq = nullptr;
        ASSERT_EQ(scratch->remove(), 0);
    }

    int index_of(tarn_conn *c)
    {
        for (size_t i = 0; i < accepted.size(); i++) {
            if (accepted[i] == c) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    void log_event(const std::string &e)
    {
        std::lock_guard<std::mutex> g(mu);
        events.push_back(e);
        cv.notify_all();
    }

    static ReactorFixture *self(void *ctx) { return static_cast<ReactorFixture *>(ctx); }

    static void cb_accept(tarn_conn *c, void *ctx)
    {
        ReactorFixture *f = self(ctx);
        int fd = tarn_conn_get_fd(c);
        if (f->server_sndbuf > 0) {
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &f->server_sndbuf, sizeof(f->server_sndbuf));
        }
        if (f->want_write_on_accept) {
            tarn_conn_enable_write(c);
            tarn_conn_enable_write(c);
        }
        std::lock_guard<std::mutex> g(f->mu);
        f->accepted.push_back(c);
        f->accepted_fds.push_back(fd);
        f->open_conns.insert(c);
        f->events.push_back("accept " + std::to_string(f->accepted.size() - 1));
        f->cv.notify_all();
    }

    static void cb_read(tarn_conn *c, void *ctx)
    {
        ReactorFixture *f = self(ctx);
        std::string bytes;
        char buf[256];
        bool eof = false;
        for (;;) {
            ssize_t n = read(tarn_conn_get_fd(c), buf, sizeof(buf));
            if (n > 0) {
                bytes.append(buf, static_cast<size_t>(n));
                continue;
            }
            eof = n == 0;
            break;
        }
        int idx;
        {
            std::lock_guard<std::mutex> g(f->mu);
            idx = f->index_of(c);
        }
        f->log_event("read " + std::to_string(idx) + " " + bytes);
        for (char cmd : bytes) {
            if (cmd == 'H') {
                tarn_conn_hold(c);
            } else if (cmd == 'F') { // as many answers awaited as allowed, and reading paused
                for (unsigned i = 0; i < TARN_CONN_BACKLOG_MAX_RESPONSES; i++) {
                    tarn_conn_hold(c);
                }
                EXPECT_TRUE(tarn_conn_backlogged(c));
                tarn_conn_pause_input(c);
            } else if (cmd == 'D') {
                tarn_conn_close_when_drained(c);
                return; // may be closed already
            } else if (cmd == 'P') {
                std::function<void()> push;
                {
                    std::lock_guard<std::mutex> g(f->mu);
                    push = f->on_push;
                }
                if (push) {
                    push();
                }
            } else if (cmd == 'C') {
                tarn_conn_close(c);
                return;
            } else if (cmd == 'Q') {
                std::function<void(tarn_conn *)> before_stop;
                {
                    std::lock_guard<std::mutex> g(f->mu);
                    before_stop = f->on_stop;
                }
                if (before_stop) {
                    before_stop(c);
                }
                tarn_reactor_stop(f->r);
            }
        }
        if (eof) {
            tarn_conn_close(c);
        }
    }

    static void cb_write(tarn_conn *c, void *ctx)
    {
        ReactorFixture *f = self(ctx);
        std::lock_guard<std::mutex> g(f->mu);
        // Recorded by address: a freed record must never reach this callback.
        f->events.push_back(f->open_conns.count(c) ? "write open" : "write CLOSED");
    }

    static void cb_close(tarn_conn *c, void *ctx)
    {
        ReactorFixture *f = self(ctx);
        std::lock_guard<std::mutex> g(f->mu);
        f->open_conns.erase(c);
        f->events.push_back("close " + std::to_string(f->index_of(c)));
        f->cv.notify_all();
    }

    void create(const std::string &socket_path)
    {
        tarn_reactor_opts opts{};
        opts.socket_path = socket_path.c_str();
        opts.backlog = 128;
        opts.max_events = 64;
        opts.on_accept = cb_accept;
        opts.on_read = cb_read;
        opts.on_write = cb_write;
        opts.on_close = cb_close;
        opts.cb_ctx = this;
        r = tarn_reactor_create(&opts);
        ASSERT_NE(r, nullptr);
        ASSERT_GE(r->listen_fd, 0);
    }

    void start()
    {
        loop = std::thread([this] { run_result = tarn_reactor_run(r); });
    }

    void stop()
    {
        int fd = connect_client(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "Q", 1), 1);
        loop.join();
        close(fd);
        EXPECT_EQ(run_result, 0);
    }

    bool wait_for(const std::function<bool()> &pred, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, limit, pred);
    }

    // Caller holds mu.
    bool has_event(const std::string &e)
    {
        for (const auto &x : events) {
            if (x == e) {
                return true;
            }
        }
        return false;
    }

    tarn_conn *conn(size_t i)
    {
        std::lock_guard<std::mutex> g(mu);
        return accepted.at(i);
    }

    // Connects n clients and waits until the reactor has accepted all of them.
    std::vector<int> connect_clients(size_t n, int rcvbuf = 0)
    {
        std::vector<int> fds;
        size_t before;
        {
            std::lock_guard<std::mutex> g(mu);
            before = accepted.size();
        }
        for (size_t i = 0; i < n; i++) {
            fds.push_back(connect_client(path, rcvbuf));
        }
        EXPECT_TRUE(wait_for([&] { return accepted.size() == before + n; }));
        return fds;
    }
};

TEST_F(ReactorFixture, AcceptsWaitingConnectionsInOrder)
{
    create(path);
    std::vector<int> fds;
    for (int i = 0; i < 5; i++) { // all waiting before the loop's first pass
        fds.push_back(connect_client(path));
        ASSERT_GE(fds.back(), 0);
        char id = static_cast<char>('a' + i);
        ASSERT_EQ(write(fds.back(), &id, 1), 1);
    }
    start();
    ASSERT_TRUE(wait_for([&] { return events.size() >= 10; }));
    std::lock_guard<std::mutex> g(mu);
    for (int i = 0; i < 5; i++) {
        std::string want = "read " + std::to_string(i) + " " + std::string(1, 'a' + i);
        EXPECT_TRUE(has_event(want)) << want;
    }
    for (int fd : fds) {
        close(fd);
    }
}

TEST_F(ReactorFixture, ListeningAndAcceptedSocketsAreCloexecAndMode0666)
{
    mode_t old = umask(077); // the socket's mode must not depend on the caller's umask
    create(path);
    umask(old);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_TRUE(fcntl(r->listen_fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(r->listen_fd, F_GETFL) & O_NONBLOCK);
    start();
    std::vector<int> fds = connect_clients(1);
    int server_fd;
    {
        std::lock_guard<std::mutex> g(mu);
        server_fd = accepted_fds[0];
    }
    EXPECT_TRUE(fcntl(server_fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(server_fd, F_GETFL) & O_NONBLOCK);
    close(fds[0]);
}

TEST_F(ReactorFixture, HangUpClosesWithoutReading)
{
    create(path);
    int fd = connect_client(path);
    ASSERT_EQ(write(fd, "xyz", 3), 3); // unread input when the hang-up is seen
    close(fd);
    start();
    ASSERT_TRUE(wait_for([&] { return has_event("close 0"); }));
    std::lock_guard<std::mutex> g(mu);
    EXPECT_FALSE(has_event("read 0 xyz"));
}

TEST_F(ReactorFixture, StaleFileAtPathIsReplaced)
{
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("left over", f);
    fclose(f);
    create(path);
    start();
    std::vector<int> fds = connect_clients(1);
    EXPECT_GE(fds[0], 0);
    close(fds[0]);
}

TEST_F(ReactorFixture, LongPathIsCutTo107Bytes)
{
    std::string long_path = dir + "/";
    while (long_path.size() < 130) {
        long_path += 'p';
    }
    std::string cut = long_path.substr(0, 107);
    create(long_path);
    path = cut; // clients, and the fixture's stop, reach the socket at the cut path
    struct stat st;
    ASSERT_EQ(lstat(cut.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    start();
    std::vector<int> fds = connect_clients(1);
    close(fds[0]);
}

TEST_F(ReactorFixture, UnencodableResponseIsDroppedAndLaterOnesSent)
{
    create(path);
    start();
    std::vector<int> fds = connect_clients(1);
    tarn_conn *c = conn(0);
    CQ_Push(g_cq, make_resp(TARN_OP_CLOSE, 0, c));
    tarn_resp *bad = make_resp(TARN_OP_READ, 0, c);
    bad->length = 10; // a successful read without data cannot be encoded
    CQ_Push(g_cq, bad);
    tarn_resp *write_ok = make_resp(TARN_OP_WRITE, 0, c);
    write_ok->bytes_written = 77;
    CQ_Push(g_cq, write_ok);
    CQ_Push(g_cq, make_resp(TARN_OP_DELETE, -2, c));

    tarn_resp a = read_response(fds[0]);
    EXPECT_EQ(a.opcode, uint32_t{TARN_OP_CLOSE});
    tarn_resp b = read_response(fds[0]);
    EXPECT_EQ(b.opcode, uint32_t{TARN_OP_WRITE});
    EXPECT_EQ(b.bytes_written, 77u);
    tarn_resp d = read_response(fds[0]);
    EXPECT_EQ(d.opcode, uint32_t{TARN_OP_DELETE});
    EXPECT_EQ(d.status, -2);
    close(fds[0]);
}

TEST_F(ReactorFixture, ReadResponseBeyond16MiBIsSentWhole)
{
    create(path);
    start();
    std::vector<int> fds = connect_clients(1);
    const size_t length = (16u << 20) + 1000;
    CQ_Push(g_cq, make_read_resp(conn(0), length, 3));
    tarn_resp got = read_response(fds[0]);
    EXPECT_EQ(got.opcode, uint32_t{TARN_OP_READ});
    EXPECT_TRUE(has_data_pattern(got, length, 3));
    free(got.data);
    close(fds[0]);
}

// Small socket buffers and a slow reader force EAGAIN part-way through every response; each is
// resumed where it stopped and all arrive whole and in order.
TEST_F(ReactorFixture, PartialSendsAreResumedInOrder)
{
    server_sndbuf = 4096;
    create(path);
    start();
    std::vector<int> fds = connect_clients(1, 4096);
    constexpr int response_count = 6;
    for (int i = 0; i < response_count; i++) {
        CQ_Push(g_cq, make_read_resp(conn(0), 256 * 1024, static_cast<uint8_t>(i)));
    }
    for (int i = 0; i < response_count; i++) {
        tarn_resp got = read_response(fds[0], 8192, 50);
        EXPECT_TRUE(has_data_pattern(got, 256 * 1024, static_cast<uint8_t>(i))) << i;
        free(got.data);
    }
    close(fds[0]);
}

// A peer that reads slowly, or not at all for a while, keeps its output queued on its own
// connection; the loop serves another client meanwhile, with no close and no cut response.
// The slow peer then gets every response whole and in order.
struct SlowPeer {
    const char *name;
    size_t slice_bytes; // how much the slow peer reads at a time (0: nothing until the end)
    int pause_us;       // between slices
};

class SlowReader : public ReactorFixture, public ::testing::WithParamInterface<SlowPeer>
{
};

TEST_P(SlowReader, DoesNotHoldTheLoopAndGetsEveryResponseWhole)
{
    const SlowPeer peer = GetParam();
    server_sndbuf = 4096;
    create(path);
    start();
    std::vector<int> fds = connect_clients(2, 4096);
    constexpr int big_responses = 8;
    constexpr size_t big_bytes = 1u << 20;
    for (int i = 0; i < big_responses; i++) {
        CQ_Push(g_cq, make_read_resp(conn(0), big_bytes, static_cast<uint8_t>(i)));
    }
    CQ_Push(g_cq, make_read_resp(conn(0), 100, 99)); // a small one behind them
    std::atomic<bool> slow_done{false};
    std::atomic<int> slow_wrong{-2};
    std::thread slow([&] {
        if (peer.slice_bytes == 0) {
            while (!slow_done.load()) { // reads nothing until the other client is served
                std::this_thread::sleep_for(1ms);
            }
        }
        int wrong = -1;
        for (int i = 0; i <= big_responses && wrong < 0; i++) {
            const bool small = i == big_responses;
            tarn_resp got =
                small ? read_response(fds[0])
                      : read_response(fds[0], peer.slice_bytes ? peer.slice_bytes : big_bytes,
                                      peer.pause_us);
            if (!has_data_pattern(got, small ? 100 : big_bytes,
                                  small ? 99 : static_cast<uint8_t>(i))) {
                wrong = i;
            }
            free(got.data);
        }
        slow_wrong = wrong;
    });
    // The other client gets round trip after round trip while the slow one is far behind.
    for (int i = 0; i < 20; i++) {
        CQ_Push(g_cq, make_read_resp(conn(1), 100, static_cast<uint8_t>(i)));
        tarn_resp other = read_response(fds[1]);
        EXPECT_TRUE(has_data_pattern(other, 100, static_cast<uint8_t>(i))) << i;
        free(other.data);
    }
    EXPECT_EQ(slow_wrong.load(), -2) << "the slow reader should still be reading";
    slow_done = true;
    slow.join();
    EXPECT_EQ(slow_wrong.load(), -1) << "first response of the slow reader that was wrong";
    {
        std::lock_guard<std::mutex> g(mu);
        EXPECT_FALSE(has_event("close 0")) << "a slow reader is never closed";
    }
    close(fds[0]);
    close(fds[1]);
}

INSTANTIATE_TEST_SUITE_P(
    Reactor, SlowReader,
    ::testing::Values(SlowPeer{"NeverReadsUntilTheEnd", 0, 0},
                      SlowPeer{"ReadsSmallSlicesWithPauses", 128 * 1024, 20000}),
    [](const ::testing::TestParamInfo<SlowPeer> &info) { return std::string(info.param.name); });

// A connection paused at its backlog bound is not read, even when input arrives, until enough
// of its awaited answers have gone out; then the reactor calls on_read by itself.
TEST_F(ReactorFixture, PausedConnectionIsResumedOnceHalfItsBacklogHasDrained)
{
    create(path);
    start();
    std::vector<int> fds = connect_clients(1);
    ASSERT_EQ(write(fds[0], "F", 1), 1);
    ASSERT_TRUE(wait_for([&] { return has_event("read 0 F"); }));
    ASSERT_EQ(write(fds[0], "x", 1), 1); // arrives while paused
    constexpr unsigned half_backlog = TARN_CONN_BACKLOG_MAX_RESPONSES / 2;
    for (unsigned i = 0; i < half_backlog - 1; i++) {
        CQ_Push(g_cq, make_resp(TARN_OP_SYNC_MD, 0, conn(0)));
    }
    for (unsigned i = 0; i < half_backlog - 1; i++) {
        ASSERT_EQ(read_response(fds[0]).opcode, uint32_t{TARN_OP_SYNC_MD}) << i;
    }
    {
        std::lock_guard<std::mutex> g(mu);
        EXPECT_FALSE(has_event("read 0 x")) << "still above half the bound";
    }
    CQ_Push(g_cq, make_resp(TARN_OP_SYNC_MD, 0, conn(0)));
    EXPECT_TRUE(wait_for([&] { return has_event("read 0 x"); }));
    close(fds[0]);
}

// A connection asked to close once drained sends every awaited answer whole first.
struct DrainCase {
    const char *name;
    const char *commands; // what the client sends
    int answers;          // responses the test then queues for it
};

class CloseWhenDrained : public ReactorFixture, public ::testing::WithParamInterface<DrainCase>
{
};

TEST_P(CloseWhenDrained, ClosesOnlyAfterItsAnswersAreOut)
{
    const DrainCase c = GetParam();
    create(path);
    start();
    std::vector<int> fds = connect_clients(1);
    const std::string commands = c.commands;
    ASSERT_EQ(write(fds[0], commands.data(), commands.size()),
              static_cast<ssize_t>(commands.size()));
    ASSERT_TRUE(wait_for([&] { return has_event("read 0 " + commands); }));
    for (int i = 0; i < c.answers; i++) {
        CQ_Push(g_cq, make_read_resp(conn(0), 300 * 1024, static_cast<uint8_t>(i)));
    }
    for (int i = 0; i < c.answers; i++) {
        tarn_resp got = read_response(fds[0]);
        EXPECT_TRUE(has_data_pattern(got, 300 * 1024, static_cast<uint8_t>(i))) << i;
        free(got.data);
    }
    char byte;
    EXPECT_EQ(recv(fds[0], &byte, 1, 0), 0) << "end of stream after the answers";
    EXPECT_TRUE(wait_for([&] { return has_event("close 0"); }));
    close(fds[0]);
}

INSTANTIATE_TEST_SUITE_P(Reactor, CloseWhenDrained,
                         ::testing::Values(DrainCase{"NothingAwaited", "D", 0},
                                           DrainCase{"TwoAwaited", "HHD", 2}),
                         [](const ::testing::TestParamInfo<DrainCase> &info) {
                             return std::string(info.param.name);
                         });

// What is at the socket path decides whether it is served; a served path is never taken over.
TEST_F(ReactorFixture, ServedPathIsNotTakenOverAndOthersAreReplaced)
{
    EXPECT_FALSE(tarn_socket_path_served(path.c_str())) << "no file";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_FALSE(tarn_socket_path_served(path.c_str())) << "regular file";
    unlink(path.c_str());
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    close(stale); // a socket file left behind, no listener
    EXPECT_FALSE(tarn_socket_path_served(path.c_str())) << "stale socket file";

    create(path); // replaces the stale file
    start();
    EXPECT_TRUE(tarn_socket_path_served(path.c_str()));
    tarn_reactor_opts opts{};
    opts.socket_path = path.c_str();
    opts.backlog = 4;
    tarn_reactor *second = tarn_reactor_create(&opts);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->listen_fd, -1) << "a served path is not taken over";
    tarn_reactor_destroy(second);
    ASSERT_TRUE(wait_for([&] { return accepted.size() == 2; })) << "the two probes";
    std::vector<int> fds = connect_clients(1); // the first still serves its path
    close(fds[0]);
}

// A peer that no longer reads (SHUT_RD) makes send fail with EPIPE: the response is dropped
// without SIGPIPE ending the process, and the loop goes on.
TEST_F(ReactorFixture, SendToGonePeerRaisesNoSigpipe)
{
    create(path);
    start();
    std::vector<int> fds = connect_clients(2);
    ASSERT_EQ(shutdown(fds[0], SHUT_RD), 0);
    CQ_Push(g_cq, make_resp(TARN_OP_SYNC_MD, 0, conn(0)));
    CQ_Push(g_cq, make_resp(TARN_OP_SYNC_MD, -5, conn(1)));
    tarn_resp got = read_response(fds[1]);
    EXPECT_EQ(got.opcode, uint32_t{TARN_OP_SYNC_MD});
    EXPECT_EQ(got.status, -5);
    close(fds[0]);
    close(fds[1]);
}

// Many responses for several connections, interleaved in one drain, batched per connection.
// One connection may be faulty; every healthy one must still get exactly its own responses in
// its queue order. The mix makes batches cross the mid-drain flush size, sends some responses
// alone (too large to batch) and drops an unencodable one in the middle.
enum class PeerFault { none, stops_reading, shut_read };

class BatchedResponses : public ReactorFixture, public ::testing::WithParamInterface<PeerFault>
{
  public:
    static constexpr int client_count = 3;
    static constexpr int faulty_index = 1; // index of the faulty client, when there is one
    static constexpr int per_client = 200;
    static constexpr int unencodable_at = 50;

    // What client k's response i is: a write (length 0, id in bytes_written) or a read.
    static size_t read_length(int i)
    {
        if (i == 77) {
            return 300 * 1024; // beyond what is batched: sent alone
        }
        if (i % 10 == 0) {
            return 64 * 1024; // a few of these pass the mid-drain flush size
        }
        return i % 3 == 0 ? 0 : 4096;
    }
    static uint8_t seed(int k, int i) { return static_cast<uint8_t>(k * 37 + i); }
    static uint64_t write_id(int k, int i) { return (uint64_t(k) << 20) | uint64_t(i); }

    static tarn_resp *make(tarn_conn *c, int k, int i)
    {
        if (i == unencodable_at) {
            tarn_resp *bad = make_resp(TARN_OP_READ, 0, c);
            bad->length = 10; // a successful read without data cannot be encoded
            return bad;
        }
        size_t len = read_length(i);
        if (len > 0) {
            return make_read_resp(c, len, seed(k, i));
        }
        tarn_resp *w = make_resp(TARN_OP_WRITE, 0, c);
        w->bytes_written = write_id(k, i);
        return w;
    }

    // Reads every response client k should get; the index of the first one that is wrong or
    // missing, or -1 when all arrived in order.
    static int first_wrong(int fd, int k)
    {
        for (int i = 0; i < per_client; i++) {
            if (i == unencodable_at) {
                continue;
            }
            tarn_resp got = read_response(fd);
            size_t len = read_length(i);
            bool ok = len > 0 ? got.opcode == TARN_OP_READ && has_data_pattern(got, len, seed(k, i))
                              : got.opcode == TARN_OP_WRITE && got.bytes_written == write_id(k, i);
            free(got.data);
            if (!ok) {
                return i;
            }
        }
        return -1;
    }
};

std::string fault_name(const ::testing::TestParamInfo<PeerFault> &info)
{
    switch (info.param) {
    case PeerFault::stops_reading:
        return "OneStopsReading";
    case PeerFault::shut_read:
        return "OneShutRead";
    default:
        return "AllRead";
    }
}

TEST_P(BatchedResponses, EachConnectionGetsItsOwnInQueueOrder)
{
    const PeerFault fault = GetParam();
    create(path);
    start();
    std::vector<int> fds = connect_clients(client_count);
    std::vector<tarn_conn *> conns;
    for (int k = 0; k < client_count; k++) {
        conns.push_back(conn(k));
    }
    if (fault == PeerFault::shut_read) {
        ASSERT_EQ(shutdown(fds[faulty_index], SHUT_RD), 0); // every send to it fails (EPIPE)
    }
    {
        std::lock_guard<std::mutex> g(mu);
        on_push = [&] {
            for (int i = 0; i < per_client; i++) {
                for (int k = 0; k < client_count; k++) {
                    CQ_Push(g_cq, make(conns[k], k, i));
                }
            }
        };
    }
    std::vector<int> wrong(client_count, -2);
    std::vector<std::thread> readers;
    for (int k = 0; k < client_count; k++) {
        if (fault != PeerFault::none && k == faulty_index) {
            continue; // never reads
        }
        readers.emplace_back([&, k] { wrong[k] = first_wrong(fds[k], k); });
    }
    ASSERT_EQ(write(fds[0], "P", 1), 1);
    for (auto &t : readers) {
        t.join();
    }
    for (int k = 0; k < client_count; k++) {
        if (fault == PeerFault::none || k != faulty_index) {
            EXPECT_EQ(wrong[k], -1) << "client " << k;
        }
    }
    if (fault == PeerFault::stops_reading) {
        // Its output waited on its own connection: read late, it is all there, in order.
        EXPECT_EQ(first_wrong(fds[faulty_index], faulty_index), -1);
        std::lock_guard<std::mutex> g(mu);
        EXPECT_FALSE(has_event("close " + std::to_string(faulty_index)));
    }
    if (fault == PeerFault::shut_read) {
        // A failed send leaves the connection open: it still gets a later response's attempt
        // and the loop still serves the others afterwards.
        std::lock_guard<std::mutex> g(mu);
        EXPECT_FALSE(has_event("close " + std::to_string(faulty_index)));
    }
    for (int fd : fds) {
        close(fd);
    }
}

INSTANTIATE_TEST_SUITE_P(Reactor, BatchedResponses,
                         ::testing::Values(PeerFault::none, PeerFault::stops_reading,
                                           PeerFault::shut_read),
                         fault_name);

// A response that comes back after its connection closed is freed unsent, even when a newer
// connection holds the same descriptor number. Both with announced responses (the record is
// freed once the response has drained) and without (the record is kept until destroy).
class StaleResponse : public ReactorFixture, public ::testing::WithParamInterface<bool>
{
};

TEST_P(StaleResponse, IsNotSentToNewerConnection)
{
    const bool announce = GetParam();
    create(path);
    start();
    std::vector<int> first = connect_clients(1);
    tarn_conn *old_conn = conn(0);
    if (announce) {
        ASSERT_EQ(write(first[0], "H", 1), 1);
        ASSERT_TRUE(wait_for([&] { return has_event("read 0 H"); }));
    }
    close(first[0]);
    ASSERT_TRUE(wait_for([&] { return has_event("close 0"); }));

    std::vector<int> second = connect_clients(1);
    int old_fd, new_fd;
    {
        std::lock_guard<std::mutex> g(mu);
        old_fd = accepted_fds[0];
        new_fd = accepted_fds[1];
    }
    EXPECT_EQ(old_fd, new_fd) << "the newer connection should reuse the descriptor";
    CQ_Push(g_cq, make_read_resp(old_conn, 16, 4)); // for the closed connection
    CQ_Push(g_cq, make_resp(TARN_OP_CLOSE, 0, conn(1)));
    tarn_resp got = read_response(second[0]);
    EXPECT_EQ(got.opcode, uint32_t{TARN_OP_CLOSE}) << "first bytes must be the new conn's own";
    free(got.data);
    close(second[0]);
}

INSTANTIATE_TEST_SUITE_P(Announced, StaleResponse, ::testing::Values(true, false));

TEST_F(ReactorFixture, WriteCallbackNeverSeesConnectionClosedByRead)
{
    want_write_on_accept = true;
    create(path);
    start();
    std::vector<int> fds = connect_clients(1);
    ASSERT_TRUE(wait_for([&] { return has_event("write open"); })); // EPOLLOUT is reported
    ASSERT_EQ(write(fds[0], "C", 1), 1); // EPOLLIN|EPOLLOUT; on_read closes the connection
    ASSERT_TRUE(wait_for([&] { return has_event("close 0"); }));
    std::this_thread::sleep_for(20ms);
    std::lock_guard<std::mutex> g(mu);
    EXPECT_FALSE(has_event("write CLOSED"));
    close(fds[0]);
}

TEST_F(ReactorFixture, WriteInterestTogglesOnce)
{
    create(path);
    start();
    std::vector<int> fds = connect_clients(1);
    tarn_conn *c = conn(0);
    std::vector<int> seen;
    std::unique_lock<std::mutex> lock(mu);
    on_stop = [&](tarn_conn *) { // runs on the reactor's thread
        tarn_conn_enable_write(c);
        tarn_conn_enable_write(c);
        seen.push_back(c->want_write);
        tarn_conn_disable_write(c);
        tarn_conn_disable_write(c);
        seen.push_back(c->want_write);
    };
    lock.unlock();
    stop();
    EXPECT_EQ(seen, (std::vector<int>{1, 0}));
    close(fds[0]);
}

// A stop from a callback ends the loop after that pass's drain: a response queued in the
// callback is still sent.
TEST_F(ReactorFixture, StopFromCallbackFinishesThePass)
{
    create(path);
    start();
    std::vector<int> fds = connect_clients(1);
    {
        std::lock_guard<std::mutex> g(mu);
        on_stop = [&](tarn_conn *c) { CQ_Push(g_cq, make_resp(TARN_OP_RESET_BLOBSTORE, -16, c)); };
    }
    ASSERT_EQ(write(fds[0], "Q", 1), 1);
    loop.join();
    EXPECT_EQ(run_result, 0);
    std::vector<uint8_t> bytes = read_exact(fds[0], 12);
    const std::vector<uint8_t> want = {0x0B, 0, 0, 0, 0xF0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    EXPECT_EQ(bytes, want);
    close(fds[0]);
}

TEST(ReactorCreate, UnusablePathLeavesNoListener)
{
    tarn_reactor_opts opts{};
    opts.socket_path = "/nonexistent-dir-for-tarn/s.sock";
    opts.backlog = 4;
    tarn_reactor *r = tarn_reactor_create(&opts);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->listen_fd, -1);
    tarn_reactor_destroy(r);
}

} // namespace
