// Block I/O through the layer on one SPDK thread: 4 KiB random reads and writes at queue depth
// 1 and 32 and 1 MiB sequential reads and writes, on a RAM bdev and on a file with O_DIRECT
// through io_uring and libaio, beside plain pread/pwrite (O_DIRECT, depth 1) on the same file.
//
// usage: tarn_bdev_bench [--dir DIR] [--file-mib N] [--seconds S]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "spdk/bdev.h"
#include "spdk/env.h"
#include "spdk/init.h"
#include "spdk/log.h"
#include "spdk/thread.h"

#include "bdev_json.h"
#include "io_patterns.h"
#include "spdk_completion.h"

namespace
{

using clock_type = std::chrono::steady_clock;

struct options {
    std::string dir = "/tmp";
    // Sizes both the data file and the RAM bdev, so a pattern has the same number of positions on
    // each.
    uint64_t file_mib = 256;
    double seconds = 1.0;
};

struct result {
    double iops;
    double mib_per_s;
};

// One pattern through the layer: `depth` I/O kept in flight, each completion starts the next.
struct layer_run {
    spdk_bdev_desc *desc;
    spdk_io_channel *ch;
    const pattern *p;
    uint64_t io_blocks;
    uint64_t slots; // positions in the device, in units of one I/O
    std::vector<void *> bufs;
    std::mt19937_64 rng{42};
    uint64_t next_seq = 0;
    uint64_t completed = 0;
    uint32_t in_flight = 0;
    // Set by io_done past the deadline; from then on no completion starts another I/O and those in
    // flight drain.
    bool stopping = false;
    bool failed = false;
    clock_type::time_point deadline;
};

void start_one(layer_run *run, size_t slot);

// Called from within spdk_thread_poll when an I/O ends; it submits the next one from the same
// slot, which keeps the depth constant without a submit loop. A failed I/O still counts as
// completed.
void io_done(spdk_bdev_io *io, bool success, void *arg)
{
    auto *slot_ctx = static_cast<std::pair<layer_run *, size_t> *>(arg);
    layer_run *run = slot_ctx->first;
    spdk_bdev_free_io(io);
    run->in_flight--;
    run->completed++;
    run->failed |= !success;
    // The clock is read only on completions 64, 128 and so on, which keeps its cost out of the
    // figures; a run can therefore pass the deadline by some completions.
    if ((run->completed & 63) == 0 && clock_type::now() >= run->deadline) {
        run->stopping = true;
    }
    if (!run->stopping && !run->failed) {
        start_one(run, slot_ctx->second);
    }
}

// Callback arguments, one per slot. SPDK holds pointers to the elements, so run_layer fills the
// vector before the first submit, and it must not grow while I/O is in flight.
std::vector<std::pair<layer_run *, size_t>> g_slot_ctx;

void start_one(layer_run *run, size_t slot)
{
    // Sequential runs wrap at the end of the device: with 256 slots, next_seq 257 gives position
    // 1. The modulo needs slots to be at least 1.
    uint64_t pos = run->p->random ? run->rng() % run->slots : run->next_seq++ % run->slots;
    uint64_t offset = pos * run->io_blocks;
    int rc = run->p->write ? spdk_bdev_write_blocks(run->desc, run->ch, run->bufs[slot], offset,
                                                    run->io_blocks, io_done, &g_slot_ctx[slot])
                           : spdk_bdev_read_blocks(run->desc, run->ch, run->bufs[slot], offset,
                                                   run->io_blocks, io_done, &g_slot_ctx[slot]);
    // A refused submit gets no callback, so it is not counted in in_flight; counting it would keep
    // run_layer polling forever. After one refusal no completion starts another I/O.
    if (rc != 0) {
        run->failed = true;
        return;
    }
    run->in_flight++;
}

// Opens the bdev, starts one I/O per slot, polls until the last one is back and only then frees
// what the I/O used. A failed run still returns figures, after a message on stderr.
result run_layer(spdk_thread *thread, const char *bdev_name, const pattern &p, double seconds)
{
    layer_run run{};
    run.p = &p;
    if (spdk_bdev_open_ext(
            bdev_name, true, [](spdk_bdev_event_type, spdk_bdev *, void *) {}, nullptr,
            &run.desc) != 0) {
        fprintf(stderr, "cannot open %s\n", bdev_name);
        exit(1);
    }
    run.ch = spdk_bdev_get_io_channel(run.desc);
    spdk_bdev *bdev = spdk_bdev_desc_get_bdev(run.desc);
    // A 1 MiB I/O on 4096-byte blocks is 256 blocks; a device of 65536 blocks then has 256 slots.
    // A remainder at the end of the device is left out.
    run.io_blocks = p.io_bytes / spdk_bdev_get_block_size(bdev);
    run.slots = spdk_bdev_get_num_blocks(bdev) / run.io_blocks;
    g_slot_ctx.clear();
    for (size_t i = 0; i < p.depth; i++) {
        run.bufs.push_back(spdk_dma_zmalloc(p.io_bytes, 4096, nullptr));
        memset(run.bufs.back(), 0xa5, p.io_bytes);
        g_slot_ctx.push_back({&run, i});
    }
    auto start = clock_type::now();
    run.deadline = start + std::chrono::duration_cast<clock_type::duration>(
                               std::chrono::duration<double>(seconds));
    for (size_t i = 0; i < p.depth; i++) {
        start_one(&run, i);
    }
    // io_done refills the queue from inside the poll, so in_flight reaches 0 only after stopping
    // or a failure. The callbacks point to run on this stack frame, so the loop must not be left
    // earlier.
    while (run.in_flight > 0) {
        spdk_thread_poll(thread, 0, 0);
    }
    double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
    if (run.failed) {
        fprintf(stderr, "%s on %s: I/O failed\n", p.name, bdev_name);
    }
    for (void *b : run.bufs) {
        spdk_dma_free(b);
    }
    spdk_put_io_channel(run.ch);
    spdk_bdev_close(run.desc);
    // Releasing the channel completes through a message on this thread; polling until idle lets it
    // finish before the bdev is opened again or deleted.
    while (spdk_thread_poll(thread, 0, 0) > 0) {
    }
    double iops = static_cast<double>(run.completed) / elapsed;
    // For example, 25600 IOPS at 4096 bytes is 100 MiB/s.
    return {iops, iops * p.io_bytes / (1 << 20)};
}

// The same pattern with plain pread/pwrite on an O_DIRECT descriptor, depth 1.
result run_plain(const std::string &path, const pattern &p, double seconds)
{
    int fd = open(path.c_str(), O_RDWR | O_DIRECT);
    if (fd < 0) {
        perror("open");
        exit(1);
    }
    off_t size = lseek(fd, 0, SEEK_END);
    uint64_t slots = static_cast<uint64_t>(size) / p.io_bytes;
    void *buf = spdk_dma_zmalloc(p.io_bytes, 4096, nullptr);
    memset(buf, 0x5a, p.io_bytes);
    // The same seed as in layer_run, so with an equal slot count the random positions come in the
    // same order.
    std::mt19937_64 rng(42);
    uint64_t done = 0, seq = 0;
    auto start = clock_type::now();
    auto deadline = start + std::chrono::duration_cast<clock_type::duration>(
                                std::chrono::duration<double>(seconds));
    do {
        // At least 64 I/O are done however short the time is, and the clock is read once per 64.
        for (int i = 0; i < 64; i++) {
            uint64_t pos = p.random ? rng() % slots : seq++ % slots;
            off_t off = static_cast<off_t>(pos * p.io_bytes);
            ssize_t n =
                p.write ? pwrite(fd, buf, p.io_bytes, off) : pread(fd, buf, p.io_bytes, off);
            if (n != static_cast<ssize_t>(p.io_bytes)) {
                perror("plain I/O");
                exit(1);
            }
            done++;
        }
    } while (clock_type::now() < deadline);
    double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
    spdk_dma_free(buf);
    close(fd);
    double iops = static_cast<double>(done) / elapsed;
    return {iops, iops * p.io_bytes / (1 << 20)};
}

// Runs one JSON configuration and polls until it has ended. main also uses it to create and delete
// each engine's bdev, so a failure exits before run_layer looks for a bdev that is not there.
void load_config(spdk_thread *thread, const std::string &path)
{
    op_result d;
    spdk_subsystem_init_from_json_config(path.c_str(), nullptr, on_init, &d, true);
    while (!d.done) {
        spdk_thread_poll(thread, 0, 0);
    }
    if (d.rc != 0) {
        fprintf(stderr, "configuration %s failed: %d\n", path.c_str(), d.rc);
        exit(1);
    }
}

// Fills the file with data, so reads hit allocated, written blocks.
void make_data_file(const std::string &path, uint64_t bytes)
{
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    std::vector<char> chunk(1 << 20, 0x33);
    // Writes whole 1 MiB chunks; main passes a multiple of that, so the file ends at exactly the
    // size asked for.
    for (uint64_t done = 0; done < bytes; done += chunk.size()) {
        if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
            perror("write");
            exit(1);
        }
    }
    fsync(fd);
    close(fd);
}

options parse(int argc, char **argv)
{
    options o;
    // Options come in pairs: an unknown key is skipped with its value, and a last key without a
    // value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--dir") {
            o.dir = argv[i + 1];
        } else if (k == "--file-mib") {
            o.file_mib = strtoull(argv[i + 1], nullptr, 10);
        } else if (k == "--seconds") {
            o.seconds = strtod(argv[i + 1], nullptr);
        }
    }
    return o;
}

} // namespace

int main(int argc, char **argv)
{
    options opt = parse(argc, argv);
    spdk_env_opts env;
    spdk_env_opts_init(&env);
    env.name = "bdev_bench";
    if (spdk_env_init(&env) != 0 || spdk_thread_lib_init(nullptr, 0) != 0) {
        return 1;
    }
    spdk_log_set_print_level(SPDK_LOG_ERROR);
    spdk_thread *thread = spdk_thread_create("bench", nullptr);
    spdk_set_thread(thread);

    std::string file = opt.dir + "/tarn_bdev_bench.img";
    std::string cfg = opt.dir + "/tarn_bdev_bench.json";
    make_data_file(file, opt.file_mib << 20);
    uint64_t ram_blocks = (opt.file_mib << 20) / 4096;
    const char *engines[][2] = {{"uring", "File_uring"}, {"aio", "File_aio"}};

    std::vector<result> ram, plain, uring, aio;
    write_text_file(cfg, bdev_config(malloc_bdev_entry("Ram0", ram_blocks, 4096)));
    load_config(thread, cfg);
    for (const pattern &p : io_patterns) {
        ram.push_back(run_layer(thread, "Ram0", p, opt.seconds));
    }
    for (const pattern &p : io_patterns) {
        plain.push_back(run_plain(file, p, opt.seconds));
    }
    // One engine at a time has its bdev on the file: create, measure the patterns, delete, then
    // the next. The first letter of the engine name picks the result vector.
    for (auto &e : engines) {
        write_text_file(cfg, bdev_config(file_bdev_entry(std::string("bdev_") + e[0] + "_create",
                                                         e[1], file, 4096)));
        load_config(thread, cfg);
        for (const pattern &p : io_patterns) {
            (e[0][0] == 'u' ? uring : aio).push_back(run_layer(thread, e[1], p, opt.seconds));
        }
        write_text_file(cfg, bdev_config(std::string(R"({"method":"bdev_)") + e[0] +
                                         R"(_delete","params":{"name":")" + e[1] + R"("}})"));
        load_config(thread, cfg);
    }

    printf("%-18s %12s %12s %12s %12s %9s %9s\n", "pattern", "ram IOPS", "plain IOPS", "uring IOPS",
           "aio IOPS", "uring/pl", "aio/pl");
    for (size_t i = 0; i < sizeof(io_patterns) / sizeof(io_patterns[0]); i++) {
        printf("%-18s %12.0f %12.0f %12.0f %12.0f %9.2f %9.2f\n", io_patterns[i].name, ram[i].iops,
               plain[i].iops, uring[i].iops, aio[i].iops, uring[i].iops / plain[i].iops,
               aio[i].iops / plain[i].iops);
    }
    printf("(plain: pread/pwrite on O_DIRECT, always depth 1; MiB/s = IOPS x I/O size)\n");

    op_result fini_done;
    // Shutdown order: the subsystems first, while the thread can still run their messages, then
    // the thread's exit, polled to its end, then the destroy and the library.
    spdk_subsystem_fini(on_fini, &fini_done);
    while (!fini_done.done) {
        spdk_thread_poll(thread, 0, 0);
    }
    spdk_thread_exit(thread);
    while (!spdk_thread_is_exited(thread)) {
        spdk_thread_poll(thread, 0, 0);
    }
    spdk_thread_destroy(thread);
    spdk_thread_lib_fini();
    unlink(file.c_str());
    unlink(cfg.c_str());
    return 0;
}
