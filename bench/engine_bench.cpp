// The engine's data path without the socket: 4 KiB random reads (and writes) through ONE
// handle, at queue depth 1 and 32, driven the way the intake drives it (dispatch_to_worker on
// this thread, answers popped off g_cq in a spin loop like the reactor's).
//
//   engine_bench [--seconds S] [--bdev ram|file] [--dir DIR]
//
// At queue depth 32 the requests spread over the I/O threads and stage in per-operation
// buffers, so the figure shows how far requests through one handle run side by side. The
// mean latency is derived from the queue depth and the rate (Little's law): answers carry no
// request id.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>

#include "bdev_json.h"
#include "daemon/ipc_cq.h"
#include "daemon/spdk_engine.h"
#include "daemon/spdk_engine_wrapper.h"
#include "proto/ipc_proto.h"
#include "scratch_dir.h"

namespace
{

using bench_clock = std::chrono::steady_clock;

constexpr uint64_t mib = 1024 * 1024;
constexpr uint64_t blob_bytes = 256 * mib;
constexpr uint64_t store_bytes = blob_bytes + 64 * mib;
constexpr uint64_t io_bytes = 4096;

struct options {
    double seconds = 3.0;
    bool file = false;
    std::string dir = "/tmp";
};

tarn_resp *wait_resp()
{
    for (;;) {
        if (tarn_resp *resp = CQ_Pop(g_cq)) {
            return resp;
        }
    }
}

void free_resp(tarn_resp *resp)
{
    free(resp->data);
    free(resp);
}

tarn_req *alloc_req(uint32_t opcode)
{
    auto *req = static_cast<tarn_req *>(calloc(1, sizeof(tarn_req)));
    if (req == nullptr) {
        fprintf(stderr, "out of memory\n");
        exit(1);
    }
    req->opcode = opcode;
    return req;
}

/* A 4 KiB request at a random 4 KiB-aligned offset of the blob. */
tarn_req *io_req(uint64_t handle_id, bool write, std::mt19937_64 &rng)
{
    tarn_req *req = alloc_req(write ? TARN_OP_WRITE : TARN_OP_READ);
    req->handle_id = handle_id;
    req->offset = (rng() % (blob_bytes / io_bytes)) * io_bytes;
    req->length = io_bytes;
    req->data = static_cast<uint8_t *>(malloc(io_bytes));
    if (write) {
        memset(req->data, static_cast<int>(req->offset >> 12), io_bytes);
    }
    return req;
}

/* Submits and waits for one answer; exits on a failure. */
tarn_resp *call_ok(tarn_req *req)
{
    if (dispatch_to_worker(req) < 0) {
        fprintf(stderr, "request refused\n");
        exit(1);
    }
    tarn_resp *resp = wait_resp();
    if (resp->status != 0) {
        fprintf(stderr, "opcode %u failed: %d\n", resp->opcode, resp->status);
        exit(1);
    }
    return resp;
}

/* Keeps `depth` requests in flight for `seconds`; returns answers per second. */
double run_closed_loop(uint64_t handle_id, bool write, int depth, double seconds)
{
    std::mt19937_64 rng(42);
    for (int i = 0; i < depth; ++i) {
        if (dispatch_to_worker(io_req(handle_id, write, rng)) < 0) {
            exit(1);
        }
    }
    uint64_t answered = 0;
    const auto start = bench_clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    bool draining = false;
    int in_flight = depth;
    while (in_flight > 0) {
        tarn_resp *resp = wait_resp();
        if (resp->status != 0) {
            fprintf(stderr, "I/O failed: %d\n", resp->status);
            exit(1);
        }
        free_resp(resp);
        --in_flight;
        if (!draining) {
            ++answered;
            if (bench_clock::now() >= end) {
                draining = true;
                continue;
            }
            if (dispatch_to_worker(io_req(handle_id, write, rng)) < 0) {
                exit(1);
            }
            ++in_flight;
        }
    }
    const double elapsed = std::chrono::duration<double>(bench_clock::now() - start).count();
    return static_cast<double>(answered) / elapsed;
}

/* The scratch directory and its files; removed once the engine has started (the engine keeps
 * the backing file open). */
std::unique_ptr<scratch_dir> g_scratch;

std::string write_config(const options &opt, std::string *bdev_name)
{
    g_scratch = std::make_unique<scratch_dir>("tarn-engine-bench", opt.dir);
    if (g_scratch->dir.empty()) {
        perror("mkdtemp");
        exit(1);
    }
    std::string entry;
    if (opt.file) {
        const std::string file = g_scratch->path("backing.img");
        if (size_file(file, store_bytes) != 0) {
            perror("backing file");
            exit(1);
        }
        *bdev_name = "File0";
        entry = file_bdev_entry("bdev_aio_create", *bdev_name, file, 4096);
    } else {
        *bdev_name = "Malloc0";
        entry = malloc_bdev_entry(*bdev_name, store_bytes / 4096, 4096);
    }
    const std::string path = g_scratch->path("bdev.json");
    if (write_text_file(path, bdev_config(entry)) != 0) {
        perror("config");
        exit(1);
    }
    return path;
}

options parse(int argc, char **argv)
{
    options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            opt.seconds = atof(argv[++i]);
        } else if (arg == "--bdev" && i + 1 < argc) {
            opt.file = std::string(argv[++i]) == "file";
        } else if (arg == "--dir" && i + 1 < argc) {
            opt.dir = argv[++i];
        } else {
            fprintf(stderr, "usage: %s [--seconds S] [--bdev ram|file] [--dir DIR]\n", argv[0]);
            exit(2);
        }
    }
    return opt;
}

} // namespace

int main(int argc, char **argv)
{
    const options opt = parse(argc, argv);
    std::string bdev_name;
    const std::string config = write_config(opt, &bdev_name);
    g_cq = CQ_Create();
    const int rc = g_cq == nullptr ? -1 : tarn_engine_init(bdev_name.c_str(), config.c_str(), 4);
    g_scratch.reset();
    if (rc != 0) {
        fprintf(stderr, "engine start failed: %d\n", rc);
        return 1;
    }
    tarn_req *create = alloc_req(TARN_OP_CREATE);
    create->size_hint = blob_bytes;
    tarn_resp *created = call_ok(create);
    const uint64_t handle_id = created->handle_id;
    free_resp(created);

    /* Fill the blob so that reads touch written clusters. */
    for (uint64_t off = 0; off < blob_bytes; off += mib) {
        tarn_req *req = alloc_req(TARN_OP_WRITE);
        req->handle_id = handle_id;
        req->offset = off;
        req->length = mib;
        req->data = static_cast<uint8_t *>(calloc(1, mib));
        free_resp(call_ok(req));
    }

    printf("engine_bench: bdev=%s, one handle, 4 KiB random, %d I/O threads, %.1f s each\n",
           opt.file ? "file" : "ram", g_engine.io_thread_count, opt.seconds);
    printf("%-6s %5s %12s %14s\n", "op", "depth", "IOPS", "mean lat (us)");
    for (const bool write : {false, true}) {
        for (const int depth : {1, 32}) {
            const double iops = run_closed_loop(handle_id, write, depth, opt.seconds);
            printf("%-6s %5d %12.0f %14.1f\n", write ? "write" : "read", depth, iops,
                   1e6 * depth / iops);
        }
    }
    return 0;
}
