/*
 * Turns a command line into one filled bench_options for two tools, with raw_tool deciding which
 * options are accepted. Parsing starts from defaults, converts each value with a small strict
 * parser and then checks the settings that depend on each other. The first bad value or stray
 * argument ends it with -EINVAL, and a request for help ends it with 1. Text settings point into
 * argv or at literals, so argv must outlive the result. The scan uses getopt's global state, so
 * two threads must not parse at once.
 */
#include "bench_options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

namespace
{

void print_usage(const char *program, bool raw_tool)
{
    fprintf(stderr,
            "usage: %s [options]\n"
            "  --conns N         connections (raw tool: groups of threads), default 1\n"
            "  --depth N         requests in flight per connection, default 1 (max %d)\n"
            "  --op OP           read | write | mixed%s, default read\n"
            "  --size BYTES      request size, suffix k/m for KiB/MiB, default 4k\n"
            "  --span BYTES      working set per connection, default 64m\n"
            "  --align BYTES     alignment of random offsets, default 4k\n"
            "  --seq             sequential offsets (default: random)\n"
            "  --read-pct P      share of reads for --op mixed, default 50\n"
            "  --duration SEC    run time, default 5\n"
            "  --count N         total operations instead of a duration\n"
            "  --rate N          operations each connection starts per second (light load),\n"
            "                    default 0: as many as the depth allows\n"
            "  --seed N          content and offset seed, default 1\n"
            "  --label TEXT      names the run in the RESULT line\n",
            program, bench_max_depth, raw_tool ? "" : " | cwc | orc");
    // The closing lines follow the parser, which refuses --file for the load generator and
    // --target, --socket and --probe for the raw tool.
    if (raw_tool)
        fprintf(stderr, "  --file PATH       the file or device to read and write (O_DIRECT)\n");
    else
        fprintf(stderr,
                "  --target T        tarn | resp (Redis), default tarn\n"
                "  --socket PATH     Unix socket, default /tmp/tarn.sock\n"
                "  --probe           exit 0 when the socket accepts a connection, else 1\n");
}

/* Parses "4096", "4k", "1m", "2g" (binary units). */
bool parse_bytes(const char *text, uint64_t *out)
{
    char *end = nullptr;
    // strtoull reports overflow through errno, which it does not clear on success, so an old error
    // has to be wiped first. If end stays at text, there were no digits.
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    if (errno != 0 || end == text)
        return false;
    uint64_t mult = 1;
    if (*end == 'k' || *end == 'K')
        mult = 1ULL << 10;
    else if (*end == 'm' || *end == 'M')
        mult = 1ULL << 20;
    else if (*end == 'g' || *end == 'G')
        mult = 1ULL << 30;
    else if (*end != '\0')
        return false;
    // Refuses text after the suffix, such as "4kb". The test on mult comes first because without a
    // suffix end is already at the terminator, and end[1] would lie past the string.
    if (mult != 1 && end[1] != '\0')
        return false;
    // Divides instead of multiplying so that the check itself cannot overflow. For "g" the largest
    // accepted number is 17179869183; one more would need 2^64 bytes.
    if (v > UINT64_MAX / mult)
        return false;
    *out = v * mult;
    return true;
}

// Accepts a plain decimal from lo to hi, both included, and no suffix, so "4k" fails here. The
// range is checked before the cast, so callers must pass limits that fit an int. *out is left
// alone on failure.
bool parse_int(const char *text, long lo, long hi, int *out)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi)
        return false;
    *out = static_cast<int>(v);
    return true;
}

bool parse_op(const char *text, bool raw_tool, bench_op *out)
{
    static const struct {
        const char *name;
        bench_op op;
        bool raw_ok;
    } ops[] = {{"read", BENCH_OP_READ, true},
               {"write", BENCH_OP_WRITE, true},
               {"mixed", BENCH_OP_MIXED, true},
               {"cwc", BENCH_OP_CWC, false},
               {"orc", BENCH_OP_ORC, false}};
    // An operation that the raw tool cannot run fails just like an unknown name.
    for (const auto &o : ops) {
        if (strcmp(text, o.name) == 0 && (o.raw_ok || !raw_tool)) {
            *out = o.op;
            return true;
        }
    }
    return false;
}

void set_defaults(bench_options *opts)
{
    // Zero is a meaningful default for the fields not set below: no file path, which validate
    // relies on, no operation count, no rate limit and no probe. Clearing by memset works because
    // the struct holds only plain values and pointers.
    memset(opts, 0, sizeof(*opts));
    opts->target = BENCH_TARGET_TARN;
    opts->socket_path = "/tmp/tarn.sock";
    opts->label = "";
    opts->conns = 1;
    opts->depth = 1;
    opts->op = BENCH_OP_READ;
    opts->size_bytes = 4096;
    opts->span_bytes = 64ULL << 20;
    opts->align_bytes = 4096;
    opts->random_offsets = true;
    opts->read_pct = 50;
    opts->duration_s = 5;
    opts->seed = 1;
    // No option changes this one, so it is 10 s for every run parsed here.
    opts->drain_timeout_s = 10;
}

/* Checks that hold for every target; the tools check their own limits on top. */
int validate(const bench_options *opts, bool raw_tool)
{
    // Runs after all options are read, so their order does not matter. With the default span of 64
    // MiB, --size 128m is refused unless --span is raised too.
    if (opts->size_bytes == 0 || opts->size_bytes > opts->span_bytes) {
        fprintf(stderr, "--size must be between 1 and --span\n");
        return -EINVAL;
    }
    // parse_bytes accepts 0, so it has to be caught here.
    if (opts->align_bytes == 0) {
        fprintf(stderr, "--align must be above 0\n");
        return -EINVAL;
    }
    if (raw_tool && opts->file_path == nullptr) {
        fprintf(stderr, "--file is required\n");
        return -EINVAL;
    }
    if (opts->duration_s <= 0 && opts->request_count == 0) {
        fprintf(stderr, "--duration must be above 0\n");
        return -EINVAL;
    }
    return 0;
}

} // namespace

const char *bench_op_name(bench_op op)
{
    // Gives the same words that parse_op accepts. Without a default case, compilers can warn when
    // a new operation is missing here; the "?" is for values outside the enum.
    switch (op) {
    case BENCH_OP_READ:
        return "read";
    case BENCH_OP_WRITE:
        return "write";
    case BENCH_OP_MIXED:
        return "mixed";
    case BENCH_OP_CWC:
        return "cwc";
    case BENCH_OP_ORC:
        return "orc";
    }
    return "?";
}

int bench_options_parse(int argc, char **argv, const char *program, bool raw_tool,
                        bench_options *opts)
{
    // The last column is only a key for the switch below: the short option string is empty, so
    // "-c" is not accepted. Case matters, as 's' is the size and 'S' the span. The row of zeros
    // ends the table for getopt_long.
    static const option long_opts[] = {{"conns", required_argument, nullptr, 'c'},
                                       {"depth", required_argument, nullptr, 'd'},
                                       {"op", required_argument, nullptr, 'o'},
                                       {"size", required_argument, nullptr, 's'},
                                       {"span", required_argument, nullptr, 'S'},
                                       {"align", required_argument, nullptr, 'a'},
                                       {"seq", no_argument, nullptr, 'q'},
                                       {"read-pct", required_argument, nullptr, 'r'},
                                       {"duration", required_argument, nullptr, 't'},
                                       {"count", required_argument, nullptr, 'n'},
                                       {"rate", required_argument, nullptr, 'R'},
                                       {"seed", required_argument, nullptr, 'e'},
                                       {"label", required_argument, nullptr, 'l'},
                                       {"target", required_argument, nullptr, 'T'},
                                       {"socket", required_argument, nullptr, 'u'},
                                       {"file", required_argument, nullptr, 'f'},
                                       {"help", no_argument, nullptr, 'h'},
                                       {"probe", no_argument, nullptr, 'p'},
                                       {nullptr, 0, nullptr, 0}};
    set_defaults(opts);
    // getopt keeps its position in this global; resetting it lets the function run more than once
    // in a process.
    optind = 1;
    int ch;
    while ((ch = getopt_long(argc, argv, "", long_opts, nullptr)) != -1) {
        bool ok = true;
        char *end = nullptr;
        switch (ch) {
        case 'c':
            ok = parse_int(optarg, 1, bench_max_conns, &opts->conns);
            break;
        case 'd':
            ok = parse_int(optarg, 1, bench_max_depth, &opts->depth);
            break;
        case 'o':
            ok = parse_op(optarg, raw_tool, &opts->op);
            break;
        case 's':
            ok = parse_bytes(optarg, &opts->size_bytes);
            break;
        case 'S':
            ok = parse_bytes(optarg, &opts->span_bytes);
            break;
        case 'a':
            ok = parse_bytes(optarg, &opts->align_bytes);
            break;
        case 'q':
            opts->random_offsets = false;
            break;
        case 'r':
            ok = parse_int(optarg, 0, 100, &opts->read_pct);
            break;
        case 't':
            opts->duration_s = strtod(optarg, &end);
            // Requires a number with nothing after it, so "5s" fails. NaN fails too, because it
            // does not compare above 0.
            ok = end != optarg && *end == '\0' && opts->duration_s > 0;
            break;
        case 'n':
            // The byte parser also serves for counts, so "1m" means 1048576 operations. Zero is
            // refused because it stands for running by duration.
            ok = parse_bytes(optarg, &opts->request_count) && opts->request_count > 0;
            break;
        case 'R':
            opts->rate_ops_s = strtod(optarg, &end);
            // Unlike the duration, 0 is allowed here and means no pacing.
            ok = !raw_tool && end != optarg && *end == '\0' && opts->rate_ops_s >= 0;
            break;
        case 'e':
            // Read as a byte size to get the full 64-bit range, which parse_int cannot give.
            ok = parse_bytes(optarg, &opts->seed);
            break;
        case 'l':
            opts->label = optarg;
            break;
        case 'T':
            if (raw_tool)
                ok = false;
            else if (strcmp(optarg, "tarn") == 0)
                opts->target = BENCH_TARGET_TARN;
            else if (strcmp(optarg, "resp") == 0)
                opts->target = BENCH_TARGET_RESP;
            else
                ok = false;
            break;
        case 'u':
            opts->socket_path = optarg;
            ok = !raw_tool;
            break;
        case 'f':
            opts->file_path = optarg;
            ok = raw_tool;
            break;
        case 'p':
            // Only records the wish; parsing goes on, so a --socket after --probe still counts.
            opts->probe_only = true;
            ok = !raw_tool;
            break;
        case 'h':
            print_usage(program, raw_tool);
            // Returns at once, so later arguments are not checked and opts holds only what came
            // before.
            return 1;
        default:
            ok = false;
            break;
        }
        if (!ok) {
            // For '?' getopt_long has already printed its own message about an unknown option or a
            // missing value, so only the usage text is added.
            if (ch != '?')
                fprintf(stderr, "%s: bad value for option %s\n", program, argv[optind - 1]);
            print_usage(program, raw_tool);
            return -EINVAL;
        }
    }
    // Options end here, and what is left is a plain argument, which neither tool takes.
    if (optind < argc) {
        fprintf(stderr, "%s: unexpected argument %s\n", program, argv[optind]);
        print_usage(program, raw_tool);
        return -EINVAL;
    }
    return validate(opts, raw_tool);
}
