// What clients that do not keep up cost the others, against a running daemon: busy clients'
// throughput and latency beside one that never reads, the longest wait of another client
// while one reads slowly, and the daemon's memory under one client that pipelines 2,048 reads
// of 1 MiB. Prints one RESULT line per figure. Usage: tarn_fairness_bench [--pid PID]
// [--duration SEC] [--busy N]; --pid names the daemon for the memory figure.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "proto/ipc_proto.h"
#include "resident_memory.h"

namespace
{

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;
// Bytes in one MiB; the blob size hint, the large reads and the default receive slice share it.
constexpr uint64_t mib = 1024 * 1024;
// Size on the wire of one answer to a 1 MiB read. The bulk receivers count bytes instead of
// parsing answers, so this must match exactly: too large a value would leave them waiting for
// bytes that do not come.
constexpr size_t read_answer_bytes = TARN_RESP_HEADER_SIZE + 8 + mib;

int connect_daemon()
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, "/tmp/tarn.sock", sizeof(addr.sun_path) - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        perror("connect /tmp/tarn.sock");
        exit(1);
    }
    return fd;
}

// Loops because send may take just part of the buffer. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a signal that kills the process.
void send_all(int fd, const std::vector<uint8_t> &bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            perror("send");
            exit(1);
        }
        sent += static_cast<size_t>(n);
    }
}

std::vector<uint8_t> encode(const tarn_req &req)
{
    // The 64 bytes are room to encode into; the resize trims them to the length the serializer
    // returns, so the vector's size is exactly what goes out.
    std::vector<uint8_t> buf(64);
    buf.resize(tarn_serialize_req(&req, buf.data(), buf.size()));
    return buf;
}

// Receives n bytes, at most `slice` per recv and `pause` after each.
void recv_bytes(int fd, size_t n, size_t slice = mib, std::chrono::milliseconds pause = 0ms)
{
    std::vector<uint8_t> buf(std::min(slice, n));
    size_t got = 0;
    while (got < n) {
        // The limit n - got keeps the call from taking bytes that follow the n requested ones.
        ssize_t k = recv(fd, buf.data(), std::min(buf.size(), n - got), 0);
        if (k <= 0) {
            fprintf(stderr, "connection ended after %zu of %zu bytes\n", got, n);
            exit(1);
        }
        got += static_cast<size_t>(k);
        // With the default of 0 ms this returns at once. For 8 answers in 128 KiB slices, the 8
        // MiB of data alone take 64 calls and the headers one more, so a 500 ms pause stretches
        // the transfer to at least 32.5 s.
        std::this_thread::sleep_for(pause);
    }
}

// One request and its answer; returns the answer's status (answers of READ carry data).
int32_t call(int fd, const tarn_req &req, tarn_resp *out = nullptr)
{
    // Takes the next answer on the socket as its own, so no earlier request may still be
    // unanswered on this connection.
    send_all(fd, encode(req));
    uint8_t hdr[TARN_RESP_HEADER_SIZE];
    if (recv(fd, hdr, sizeof(hdr), MSG_WAITALL) != static_cast<ssize_t>(sizeof(hdr))) {
        fprintf(stderr, "no answer\n");
        exit(1);
    }
    uint32_t payload_len;
    // The payload length sits at bytes 8 to 11 of the header; memcpy avoids an unaligned read from
    // the byte array.
    memcpy(&payload_len, hdr + 8, 4);
    std::vector<uint8_t> all(hdr, hdr + sizeof(hdr));
    all.resize(sizeof(hdr) + payload_len);
    if (payload_len > 0 &&
        recv(fd, all.data() + sizeof(hdr), payload_len, MSG_WAITALL) != ssize_t(payload_len)) {
        fprintf(stderr, "short answer\n");
        exit(1);
    }
    tarn_resp resp{};
    tarn_deserialize_resp(all.data(), all.size(), &resp);
    // The data is released before the copy below, so callers may use only the plain values in out,
    // such as handle_id and status.
    free(resp.data);
    if (out != nullptr) {
        *out = resp;
    }
    return resp.status;
}

uint64_t create_blob(int fd)
{
    tarn_req c{};
    c.opcode = TARN_OP_CREATE;
    c.size_hint = mib;
    tarn_resp resp{};
    if (call(fd, c, &resp) != 0) {
        fprintf(stderr, "create failed\n");
        exit(1);
    }
    return resp.handle_id;
}

tarn_req read_req(uint64_t handle, uint64_t length)
{
    // Zeroing leaves the offset at 0, so each read starts at the beginning of the blob.
    tarn_req r{};
    r.opcode = TARN_OP_READ;
    r.handle_id = handle;
    r.length = length;
    return r;
}

std::vector<uint8_t> repeated(const tarn_req &req, int count)
{
    // Puts count identical encoded requests in one buffer, so a single send_all pipelines them
    // without waiting for answers.
    std::vector<uint8_t> one = encode(req), all;
    for (int i = 0; i < count; ++i) {
        all.insert(all.end(), one.begin(), one.end());
    }
    return all;
}

double ms_between(clock_type::time_point a, clock_type::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Busy clients doing 4 KiB reads at depth 1, with or without a client that never reads.
void busy_beside_quiet(bool with_quiet, int busy, int duration_s)
{
    int quiet = -1;
    if (with_quiet) {
        quiet = connect_daemon();
        // create_blob runs while the argument is being built, so its answer is consumed before the
        // reads go out. The 48 reads ask for 48 MiB of answers that this client leaves in place.
        send_all(quiet, repeated(read_req(create_blob(quiet), mib), 48));
    }
    // One latency list per thread, sized before the threads start: each thread appends to its own
    // list, so no lock is needed.
    std::vector<std::vector<double>> lat(busy);
    std::vector<std::thread> threads;
    const auto end = clock_type::now() + std::chrono::seconds(duration_s);
    for (int t = 0; t < busy; ++t) {
        // t is captured by value because the loop changes it; the references stay valid because
        // the threads are joined before the function returns.
        threads.emplace_back([&, t] {
            int fd = connect_daemon();
            tarn_req r = read_req(create_blob(fd), 4096);
            while (clock_type::now() < end) {
                auto t0 = clock_type::now();
                call(fd, r);
                lat[t].push_back(ms_between(t0, clock_type::now()));
            }
            close(fd);
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    std::vector<double> all;
    for (auto &v : lat) {
        all.insert(all.end(), v.begin(), v.end());
    }
    std::sort(all.begin(), all.end());
    // With 1000 samples this picks index 990, the tenth largest. The index stays below the size
    // for any non-empty list.
    const double p99 = all.empty() ? 0 : all[all.size() * 99 / 100];
    printf("RESULT busy_clients=%d quiet_client=%s ops_per_s=%.0f p50_ms=%.3f p99_ms=%.3f\n", busy,
           with_quiet ? "yes" : "no", all.size() / double(duration_s),
           all.empty() ? 0 : all[all.size() / 2], p99);
    // Closed only after the busy threads have been joined, so the unread answers are pending for
    // their whole run.
    if (quiet >= 0) {
        close(quiet);
    }
}

// One client pipelines 8 reads of 1 MiB and reads 128 KiB every 0.5 s; another's round trips
// meanwhile.
void slow_reader_wait()
{
    int slow = connect_daemon();
    send_all(slow, repeated(read_req(create_blob(slow), mib), 8));
    // Set by the reader thread once all 8 answers have arrived, and polled here to end the
    // measurement.
    std::atomic<bool> done{false};
    std::thread reader([&] {
        recv_bytes(slow, 8 * read_answer_bytes, 128 * 1024, 500ms);
        done = true;
    });
    int other = connect_daemon();
    tarn_req s{};
    s.opcode = TARN_OP_SYNC_MD;
    s.handle_id = create_blob(other);
    double worst = 0;
    int trips = 0;
    // Round trips are timed only while the slow transfer is going on; a trip already under way
    // when it ends still counts.
    while (!done.load()) {
        auto t0 = clock_type::now();
        call(other, s);
        worst = std::max(worst, ms_between(t0, clock_type::now()));
        trips++;
        std::this_thread::sleep_for(10ms);
    }
    reader.join();
    printf("RESULT slow_reader other_client_round_trips=%d other_client_max_wait_ms=%.3f\n", trips,
           worst);
    close(slow);
    close(other);
}

void pipelined_memory(long pid)
{
    int fd = connect_daemon();
    tarn_req r = read_req(create_blob(fd), mib);
    // Taken after the connection and the blob exist, so their cost belongs to the baseline and not
    // to the growth.
    const uint64_t before = resident_bytes(static_cast<pid_t>(pid));
    send_all(fd, repeated(r, 2048));
    uint64_t peak = before;
    // Samples every 50 ms for about a second. Nothing is received until this is over, so the peak
    // covers a client that has sent everything and reads nothing.
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(50ms);
        peak = std::max(peak, resident_bytes(static_cast<pid_t>(pid)));
    }
    recv_bytes(fd, 2048 * read_answer_bytes);
    printf("RESULT pipelined_reads=2048x1MiB daemon_rss_before_mib=%.1f daemon_rss_peak_mib=%.1f\n",
           before / 1048576.0, peak / 1048576.0);
    close(fd);
}

} // namespace

int main(int argc, char **argv)
{
    long pid = 0;
    int duration_s = 3;
    int busy = 8;
    // Arguments are taken as name and value pairs, so a last name without a value is not looked
    // at.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "--pid") {
            pid = atol(argv[i + 1]);
        } else if (opt == "--duration") {
            duration_s = atoi(argv[i + 1]);
        } else if (opt == "--busy") {
            busy = atoi(argv[i + 1]);
        }
    }
    // The run without the quiet client comes first and gives the baseline for the next RESULT
    // line.
    busy_beside_quiet(false, busy, duration_s);
    busy_beside_quiet(true, busy, duration_s);
    slow_reader_wait();
    if (pid > 0) {
        pipelined_memory(pid);
    }
    return 0;
}
