/* Settings of one benchmark run, shared by the load generator and the raw device tool. */
#ifndef TARN_BENCH_OPTIONS_H
#define TARN_BENCH_OPTIONS_H

#include <cstdint>

enum bench_target {
    BENCH_TARGET_TARN, /* the daemon's wire format (also spoken by the echo server) */
    BENCH_TARGET_RESP, /* Redis's protocol */
};

enum bench_op {
    BENCH_OP_READ,  /* read size bytes of the connection's prefilled blob */
    BENCH_OP_WRITE, /* write size bytes into the connection's blob */
    BENCH_OP_MIXED, /* read_pct % reads, the rest writes */
    BENCH_OP_CWC,   /* create a blob, write size bytes, close it, delete it */
    BENCH_OP_ORC,   /* open the prefilled blob, read size bytes, close the handle */
};

constexpr int bench_max_depth = 256;
constexpr int bench_max_conns = 1024;

struct bench_options {
    bench_target target;
    const char *socket_path;
    const char *file_path; /* raw device tool only */
    const char *label;     /* free text naming the run in the RESULT line */
    int conns;
    int depth; /* requests in flight per connection (raw tool: threads per connection) */
    bench_op op;
    uint64_t size_bytes;
    uint64_t span_bytes;  /* working set of one connection */
    uint64_t align_bytes; /* random offsets are multiples of this */
    bool random_offsets;
    int read_pct;
    double duration_s; /* used when request_count is 0 */
    /* Operations each connection starts per second; 0: as many as the depth allows. */
    double rate_ops_s;
    uint64_t request_count;
    uint64_t seed;
    double drain_timeout_s;
    bool probe_only; /* only test that the socket accepts a connection */
};

/* Fills opts from argv. Returns 0, or -EINVAL after printing what is wrong and the usage text;
 * 1 when --help was asked for. program names the tool in the usage text. */
int bench_options_parse(int argc, char **argv, const char *program, bool raw_tool,
                        bench_options *opts);

const char *bench_op_name(bench_op op);

/* The per-connection seed of the content pattern. */
inline uint64_t bench_conn_seed(const bench_options *opts, int conn_index)
{
    return opts->seed * 1000003ULL + static_cast<uint64_t>(conn_index) + 1;
}

#endif /* TARN_BENCH_OPTIONS_H */
