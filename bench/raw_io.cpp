/* tarn_raw_io: the device limit. Plain pread/pwrite with O_DIRECT on a file or block device,
 * with the load generator's options: --conns groups of --depth threads, each thread one
 * synchronous request at a time, so conns x depth requests are in flight as with the load
 * generator. Group i works on bytes [i * span, (i + 1) * span) of the file with the same content
 * pattern as connection i of the load generator; reads are checked against it. */
#include "bench_options.h"
#include "pattern.h"
#include "run_stats.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr uint64_t direct_align_bytes = 4096;
constexpr uint64_t prefill_chunk_bytes = 1u << 20;

// One thread's whole state. Only that thread changes it while it runs; run() fills it in before
// pthread_create and reads the results after pthread_join.
struct raw_thread {
    const bench_options *opts;
    int fd;
    int conn_index;
    // conn_index * span_bytes, the same for all threads of a group. It is added only for the
    // transfer itself; the pattern works on offsets inside the region.
    uint64_t region_base_bytes;
    uint64_t seed;
    uint64_t quota_ops; /* 0 for a timed run */
    uint8_t *buf;       /* size_bytes, aligned for O_DIRECT */
    offset_gen offsets;
    run_stats stats;
    // Stays 0 until an operation succeeds; failed ones do not move it.
    uint64_t last_completion_ns;
    // Both flags live on run()'s stack, which outlasts the threads because run() joins every one
    // it started.
    const std::atomic<bool> *go;
    const std::atomic<bool> *stop;
};

/* Full-length pread or pwrite at offset; 0 or a negative errno (-EIO for a short transfer at
 * the end of the file). */
int transfer(int fd, bool write, uint8_t *buf, uint64_t len, uint64_t offset)
{
    uint64_t done = 0;
    // A partial transfer goes on where it stopped: if 4096 of 8192 bytes are done, the next call
    // asks for the other 4096 at offset + 4096.
    while (done < len) {
        ssize_t n = write ? pwrite(fd, buf + done, len - done, static_cast<off_t>(offset + done))
                          : pread(fd, buf + done, len - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -errno;
        if (n == 0)
            return -EIO;
        done += static_cast<uint64_t>(n);
    }
    return 0;
}

void one_op(raw_thread *t)
{
    const bench_options *o = t->opts;
    // Only a mixed run draws a percentage. With read_pct 70, a draw of 69 reads and a draw of 70
    // writes.
    bool read = o->op == BENCH_OP_READ ||
                (o->op == BENCH_OP_MIXED && offset_gen_percent(&t->offsets) < o->read_pct);
    uint64_t offset = offset_gen_next(&t->offsets, o);
    // The measured time includes filling the pattern for a write and checking it for a read.
    uint64_t start = bench_now_ns();
    if (!read)
        pattern_fill(t->seed, offset, t->buf, o->size_bytes);
    // Threads of a group may write the same place at once: seed and region offset alone determine
    // the content, so they write identical bytes and a later check still matches.
    int rc = transfer(t->fd, !read, t->buf, o->size_bytes, t->region_base_bytes + offset);
    if (rc != 0) {
        run_stats_error(&t->stats, "%s: %s", read ? "pread" : "pwrite", strerror(-rc));
        return;
    }
    if (read && !pattern_check(t->seed, offset, t->buf, o->size_bytes)) {
        run_stats_error(&t->stats, "pread content differs from what was written");
        return;
    }
    uint64_t now = bench_now_ns();
    t->stats.ops_ok++;
    t->stats.payload_bytes += o->size_bytes;
    latency_histogram_record(&t->stats.latency, now - start);
    t->last_completion_ns = now;
}

void *thread_main(void *arg)
{
    auto *t = static_cast<raw_thread *>(arg);
    // Threads created early wait here, so none starts work before run() has taken the start time.
    while (!t->go->load())
        sched_yield();
    // Failed operations use up the quota too, so a counted run ends despite errors.
    for (uint64_t n = 0; t->quota_ops == 0 || n < t->quota_ops; n++) {
        if (t->stop->load(std::memory_order_relaxed))
            break;
        one_op(t);
        if (run_stats_error_total(&t->stats) > 100)
            break; /* a broken device: stop hammering it */
    }
    return nullptr;
}

// Writes every group's region with that group's pattern before any thread exists, so the first
// read of a place already finds the content it is checked against. The first failure ends both
// loops.
int prefill(int fd, const bench_options *o)
{
    void *mem = nullptr;
    if (posix_memalign(&mem, direct_align_bytes, prefill_chunk_bytes) != 0)
        return -ENOMEM;
    auto *buf = static_cast<uint8_t *>(mem);
    int rc = 0;
    for (int c = 0; c < o->conns && rc == 0; c++) {
        uint64_t seed = bench_conn_seed(o, c);
        for (uint64_t off = 0; off < o->span_bytes && rc == 0; off += prefill_chunk_bytes) {
            // The last chunk takes what is left: a span of 2.5 MiB is written as 1, 1 and 0.5 MiB.
            uint64_t len = o->span_bytes - off < prefill_chunk_bytes ? o->span_bytes - off
                                                                     : prefill_chunk_bytes;
            pattern_fill(seed, off, buf, len);
            rc = transfer(fd, true, buf, len, static_cast<uint64_t>(c) * o->span_bytes + off);
        }
    }
    free(buf);
    return rc;
}

int check_options(const bench_options *o, int fd)
{
    if (o->size_bytes % direct_align_bytes != 0 || o->align_bytes % direct_align_bytes != 0 ||
        o->span_bytes % direct_align_bytes != 0) {
        fprintf(stderr, "O_DIRECT needs --size, --align and --span in multiples of 4 KiB\n");
        return -EINVAL;
    }
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -errno;
    uint64_t need = static_cast<uint64_t>(o->conns) * o->span_bytes;
    // Only a regular file's st_size tells its capacity; for a block device it does not, so the
    // check is skipped there.
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) < need) {
        fprintf(stderr, "%s holds %lld bytes; --conns x --span needs %llu\n", o->file_path,
                static_cast<long long>(st.st_size), static_cast<unsigned long long>(need));
        return -EINVAL;
    }
    return 0;
}

int run(const bench_options *o, int fd)
{
    int count = o->conns * o->depth;
    auto *threads =
        static_cast<raw_thread *>(calloc(static_cast<size_t>(count), sizeof(raw_thread)));
    auto *ids = static_cast<pthread_t *>(calloc(static_cast<size_t>(count), sizeof(pthread_t)));
    std::atomic<bool> go{false}, stop{false};
    run_stats total;
    run_stats_init(&total);
    int started = 0;
    // A failed allocation of either array leaves started at 0, and the shortfall is reported as an
    // error below.
    for (int i = 0; threads != nullptr && ids != nullptr && i < count; i++) {
        raw_thread *t = &threads[i];
        void *mem = nullptr;
        if (posix_memalign(&mem, direct_align_bytes, o->size_bytes) != 0)
            break;
        *t = raw_thread{};
        t->opts = o;
        t->fd = fd;
        // With depth 4, threads 0 to 3 form group 0 and threads 4 to 7 group 1.
        t->conn_index = i / o->depth;
        t->region_base_bytes = static_cast<uint64_t>(t->conn_index) * o->span_bytes;
        t->seed = bench_conn_seed(o, t->conn_index);
        t->buf = static_cast<uint8_t *>(mem);
        // Spreads the remainder over the first threads: 10 requests on 4 threads give 3, 3, 2 and
        // 2.
        if (o->request_count != 0)
            t->quota_ops = (o->request_count + static_cast<uint64_t>(count - 1 - i)) /
                           static_cast<uint64_t>(count);
        // Threads of a group share t->seed, so adding i gives each its own generator seed.
        offset_gen_init(&t->offsets, o, t->seed * 7919 + static_cast<uint64_t>(i));
        run_stats_init(&t->stats);
        t->go = &go;
        t->stop = &stop;
        if (pthread_create(&ids[i], nullptr, thread_main, t) != 0) {
            // The join loop frees only the buffers of started threads, so this one must be freed
            // here.
            free(t->buf);
            break;
        }
        started++;
    }
    // Threads that did start still run and are reported, but this error makes the result a
    // failure.
    if (started < count)
        run_stats_error(&total, "threads not started: %d", count - started);
    uint64_t start = bench_now_ns();
    go.store(true);
    // A counted run needs no stop signal, as its threads end by themselves.
    if (o->request_count == 0) {
        while (bench_now_ns() - start < static_cast<uint64_t>(o->duration_s * 1e9))
            usleep(10000);
        stop.store(true);
    }
    // Starting from start keeps the elapsed time at 0, not negative, when nothing succeeded.
    uint64_t last = start;
    for (int i = 0; i < started; i++) {
        pthread_join(ids[i], nullptr);
        run_stats_merge(&total, &threads[i].stats);
        if (threads[i].last_completion_ns > last)
            last = threads[i].last_completion_ns;
        free(threads[i].buf);
    }
    // The time runs to the last successful completion, so the wait for threads to finish does not
    // lower the rates.
    run_stats_report(&total, o, "raw", static_cast<double>(last - start) / 1e9);
    bool failed = run_stats_error_total(&total) != 0 || total.ops_ok == 0;
    free(threads);
    free(ids);
    return failed ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    bench_options opts;
    int rc = bench_options_parse(argc, argv, "tarn_raw_io", true, &opts);
    if (rc == 1)
        return 0;
    if (rc != 0)
        return 2;
    int fd = open(opts.file_path, O_RDWR | O_DIRECT | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "open %s with O_DIRECT: %s\n", opts.file_path, strerror(errno));
        return 2;
    }
    if (check_options(&opts, fd) != 0) {
        close(fd);
        return 2;
    }
    // A write-only run checks no content and skips the prefill; mixed runs need it for their
    // reads.
    if (opts.op != BENCH_OP_WRITE && (rc = prefill(fd, &opts)) != 0) {
        fprintf(stderr, "prefill %s: %s\n", opts.file_path, strerror(-rc));
        close(fd);
        return 1;
    }
    rc = run(&opts, fd);
    close(fd);
    return rc;
}
