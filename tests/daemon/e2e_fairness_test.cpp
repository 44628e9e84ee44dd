/* Clients that read slowly, pause, pipeline far ahead, send in one burst or stop sending: each
 * gets every answer whole and in order, and none holds up the others or makes the daemon hold
 * more than its per-connection bound. */
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/socket.h>
#include <thread>

#include "e2e_fixture.h"
#include "resident_memory.h"

namespace
{

using namespace std::chrono_literals;

/* Receives exactly `n` bytes, at most `slice` per recv with `pause` after each; fewer on end
 * of stream or error. */
std::vector<uint8_t> recv_exact(int fd, size_t n, size_t slice, std::chrono::milliseconds pause)
{
    std::vector<uint8_t> out(n);
    size_t got = 0;
    while (got < n) {
        ssize_t k = recv(fd, out.data() + got, std::min(slice, n - got), 0);
        if (k <= 0) {
            break;
        }
        got += static_cast<size_t>(k);
        std::this_thread::sleep_for(pause);
    }
    out.resize(got);
    return out;
}

/* Decodes `count` READ answers of `length` bytes from `bytes`; true when each is a success
 * holding `want`. */
bool all_reads_hold(const std::vector<uint8_t> &bytes, int count, const std::vector<uint8_t> &want)
{
    size_t at = 0;
    for (int i = 0; i < count; ++i) {
        tarn_resp resp{};
        size_t used = tarn_deserialize_resp(bytes.data() + at, bytes.size() - at, &resp);
        bool ok = used > 0 && resp.opcode == TARN_OP_READ && resp.status == 0 &&
                  resp.length == want.size() && memcmp(resp.data, want.data(), want.size()) == 0;
        tarn_resp_release(&resp);
        if (!ok) {
            return false;
        }
        at += used;
    }
    return at == bytes.size();
}

/* The daemon's per-connection bound on queued output and awaited reads. */
constexpr uint64_t backlog_bound_bytes = 64 * mib;

constexpr size_t read_answer_bytes = TARN_RESP_HEADER_SIZE + 8 + mib;

struct slow_reader_case {
    const char *name;
    size_t slice_bytes;                 /* read at a time */
    std::chrono::milliseconds pause;    /* after each slice */
    std::chrono::milliseconds hold_off; /* before the first read */
};

TEST_F(tarn_e2e, slow_readers_get_every_answer_whole_and_hold_up_no_one)
{
    const slow_reader_case cases[] = {
        {"slow but steady", 128 * 1024, 50ms, 0ms},
        {"pauses 1.5 s", mib, 0ms, 1500ms},
    };
    tarn_client busy;
    connect(&busy);
    tarn_test_blob mine = create(&busy, mib);
    for (const slow_reader_case &tc : cases) {
        tarn_client slow;
        connect(&slow);
        tarn_test_blob big = create(&slow, mib);
        const std::vector<uint8_t> data = byte_pattern(11, 0, mib);
        write(&slow, big.handle_id, 0, data);
        constexpr int read_count = 8;
        tarn_req r = tarn_make_read(big.handle_id, 0, mib);
        for (int i = 0; i < read_count; ++i) {
            ASSERT_EQ(0, tarn_client_send(&slow, &r)) << tc.name;
        }
        std::atomic<bool> slow_done{false};
        std::vector<uint8_t> got;
        std::thread reader([&] {
            std::this_thread::sleep_for(tc.hold_off);
            got = recv_exact(slow.fd, read_count * read_answer_bytes, tc.slice_bytes, tc.pause);
            slow_done = true;
        });
        for (int i = 0; i < 20; ++i) {
            tarn_req s = tarn_make_sync_md(mine.handle_id);
            tarn_resp resp{};
            ASSERT_EQ(0, tarn_client_call(&busy, &s, &resp, 5000)) << tc.name << " at " << i;
            EXPECT_EQ(0, resp.status);
        }
        EXPECT_FALSE(slow_done.load()) << tc.name << ": served only after the slow reader";
        reader.join();
        EXPECT_TRUE(all_reads_hold(got, read_count, data)) << tc.name << ": " << got.size();
        EXPECT_EQ(0, call(&slow, tarn_make_sync_md(big.handle_id))) << tc.name << ": still open";
    }
    EXPECT_TRUE(daemon.running());
}

TEST_F(tarn_e2e, far_pipelined_reads_keep_the_daemon_near_its_connection_bound)
{
    tarn_client c;
    connect(&c);
    tarn_test_blob blob = create(&c, mib);
    const std::vector<uint8_t> data = byte_pattern(12, 0, mib);
    write(&c, blob.handle_id, 0, data);
    const uint64_t before = resident_bytes(daemon.pid);
    ASSERT_GT(before, 0u);
    constexpr int read_count = 2048; /* 2 GiB of answers */
    tarn_req r = tarn_make_read(blob.handle_id, 0, mib);
    std::vector<uint8_t> one = tarn_client_encode(&r);
    std::vector<uint8_t> all;
    for (int i = 0; i < read_count; ++i) {
        all.insert(all.end(), one.begin(), one.end());
    }
    ASSERT_EQ(0, tarn_client_send_bytes(&c, all.data(), all.size()));
    uint64_t peak = before;
    for (int i = 0; i < 20; ++i) { /* the client reads nothing meanwhile */
        std::this_thread::sleep_for(50ms);
        peak = std::max(peak, resident_bytes(daemon.pid));
    }
    /* Queued output and awaited reads stay under the bound together; on top come the pages
     * the allocator keeps of read destinations already freed (up to the bound again, spread
     * over the I/O threads' arenas) and the receive buffer. Without the bound this grows by
     * 2 GiB. AddressSanitizer holds freed memory back in its quarantine (256 MiB by default),
     * so a sanitizer build is allowed that much more. */
    uint64_t allowed = 4 * backlog_bound_bytes;
#if defined(__SANITIZE_ADDRESS__)
    allowed += 256 * mib;
#endif
    EXPECT_LT(peak - before, allowed) << "before " << before << " peak " << peak;
    for (int i = 0; i < read_count; ++i) {
        std::vector<uint8_t> bytes = recv_exact(c.fd, read_answer_bytes, mib, 0ms);
        ASSERT_TRUE(all_reads_hold(bytes, 1, data)) << "answer " << i;
    }
    EXPECT_TRUE(daemon.running());
}

TEST_F(tarn_e2e, burst_far_beyond_the_receive_buffer_is_answered_in_full)
{
    tarn_client c;
    connect(&c);
    tarn_req s = tarn_make_sync_md(0xDEAD); /* 16 bytes, answered -EBADF at dispatch */
    std::vector<uint8_t> one = tarn_client_encode(&s);
    ASSERT_EQ(16u, one.size());
    constexpr size_t burst_bytes = 32 * mib;
    const size_t count = burst_bytes / one.size();
    std::vector<uint8_t> burst;
    burst.reserve(burst_bytes);
    for (size_t i = 0; i < count; ++i) {
        burst.insert(burst.end(), one.begin(), one.end());
    }
    std::thread sender(
        [&] { EXPECT_EQ(0, tarn_client_send_bytes(&c, burst.data(), burst.size())); });
    std::vector<uint8_t> answers = recv_exact(c.fd, count * TARN_RESP_HEADER_SIZE, 4 * mib, 0ms);
    sender.join();
    ASSERT_EQ(count * TARN_RESP_HEADER_SIZE, answers.size()) << "answers lost";
    for (size_t at = 0; at < answers.size(); at += TARN_RESP_HEADER_SIZE) {
        tarn_resp resp{};
        ASSERT_EQ(TARN_RESP_HEADER_SIZE,
                  tarn_deserialize_resp(answers.data() + at, TARN_RESP_HEADER_SIZE, &resp));
        ASSERT_EQ(uint32_t{TARN_OP_SYNC_MD}, resp.opcode) << at;
        ASSERT_EQ(-EBADF, resp.status) << at;
    }
    EXPECT_EQ(-EBADF, call(&c, tarn_make_sync_md(0xDEAD))) << "still open";
}

TEST_F(tarn_e2e, requests_sent_before_shutting_the_sending_side_are_all_answered)
{
    tarn_client c;
    connect(&c);
    tarn_test_blob blob = create(&c, mib);
    const std::vector<uint8_t> data = byte_pattern(13, 0, 4096);
    write(&c, blob.handle_id, 0, data);
    constexpr int requests = 200;
    tarn_req r = tarn_make_read(blob.handle_id, 0, 4096);
    for (int i = 0; i < requests; ++i) {
        ASSERT_EQ(0, tarn_client_send(&c, &r));
    }
    ASSERT_EQ(0, shutdown(c.fd, SHUT_WR));
    for (int i = 0; i < requests; ++i) {
        tarn_resp resp{};
        ASSERT_EQ(0, tarn_client_recv(&c, &resp, tarn_call_timeout_ms)) << "answer " << i;
        EXPECT_EQ(0, resp.status);
        EXPECT_TRUE(resp.length == data.size() && memcmp(resp.data, data.data(), 4096) == 0);
        tarn_resp_release(&resp);
    }
    tarn_resp none{};
    EXPECT_EQ(-ECONNRESET, tarn_client_recv(&c, &none, tarn_call_timeout_ms))
        << "closed once everything was answered";
}

} // namespace
