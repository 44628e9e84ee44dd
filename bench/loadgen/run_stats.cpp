/*
 * Gathers the results of a run and prints them, and supplies the clock and the offsets the workers
 * use. Errors are grouped by their formatted text in a small fixed table whose last entry takes
 * whatever no longer fits. Per-worker statistics are merged into one total, from which the report
 * derives rates and percentiles. Each offset generator carries its own state, so equal options and
 * seeds repeat the same sequence.
 */
#include "run_stats.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

void run_stats_init(run_stats *s)
{
    memset(s, 0, sizeof(*s));
    latency_histogram_init(&s->latency);
}

namespace
{

void add_error(run_stats *s, const char *name, uint64_t count)
{
    for (int i = 0; i < s->error_kind_count; i++) {
        if (strcmp(s->errors[i].name, name) == 0) {
            s->errors[i].count += count;
            return;
        }
    }
    // Named kinds use the entries before the last, which is reserved for "other". Once they are
    // full, new texts lose their name but not their count, so the total stays right.
    if (s->error_kind_count < error_kinds - 1) {
        error_count *e = &s->errors[s->error_kind_count++];
        snprintf(e->name, sizeof(e->name), "%s", name);
        e->count = count;
        return;
    }
    error_count *other = &s->errors[error_kinds - 1];
    snprintf(other->name, sizeof(other->name), "other");
    other->count += count;
}

uint64_t xorshift64(uint64_t *state)
{
    // A state of zero would stay zero through every shift and xor, so the caller must seed it with
    // something else.
    uint64_t x = *state;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    *state = x;
    return x * 0x2545F4914F6CDD1DULL;
}

} // namespace

// The formatted text is the grouping key, cut to fit error_name_bytes. Arguments that vary from
// call to call therefore use up separate kinds.
void run_stats_error(run_stats *s, const char *format, ...)
{
    char name[error_name_bytes];
    va_list ap;
    va_start(ap, format);
    vsnprintf(name, sizeof(name), format, ap);
    va_end(ap);
    add_error(s, name, 1);
}

uint64_t run_stats_error_total(const run_stats *s)
{
    uint64_t total = 0;
    // Runs over the whole table and not error_kind_count, which does not include the "other"
    // entry.
    for (int i = 0; i < error_kinds; i++)
        total += s->errors[i].count;
    return total;
}

void run_stats_merge(run_stats *into, const run_stats *from)
{
    into->ops_ok += from->ops_ok;
    into->payload_bytes += from->payload_bytes;
    // Percentiles of the total come from the summed buckets; percentiles of single workers could
    // not be combined.
    latency_histogram_merge(&into->latency, &from->latency);
    for (int i = 0; i < error_kinds; i++)
        if (from->errors[i].count > 0)
            add_error(into, from->errors[i].name, from->errors[i].count);
}

void run_stats_report(const run_stats *s, const bench_options *opts, const char *target_name,
                      double elapsed_s)
{
    // A run without completions can have zero elapsed time; the tiny value avoids dividing by
    // zero.
    double secs = elapsed_s > 0 ? elapsed_s : 1e-9;
    double ops_s = static_cast<double>(s->ops_ok) / secs;
    double mib_s = static_cast<double>(s->payload_bytes) / secs / (1024.0 * 1024.0);
    double p50 = latency_histogram_quantile_ns(&s->latency, 0.50) / 1000.0;
    double p99 = latency_histogram_quantile_ns(&s->latency, 0.99) / 1000.0;
    double p999 = latency_histogram_quantile_ns(&s->latency, 0.999) / 1000.0;
    double mean = s->latency.sample_count
                      ? s->latency.sum_ns / static_cast<double>(s->latency.sample_count) / 1000.0
                      : 0;
    uint64_t errors = run_stats_error_total(s);

    printf("%s %s size=%llu conns=%d depth=%d %s\n", target_name, bench_op_name(opts->op),
           static_cast<unsigned long long>(opts->size_bytes), opts->conns, opts->depth,
           opts->random_offsets ? "random" : "sequential");
    printf("  ops       %llu in %.2f s: %.0f ops/s, %.1f MiB/s\n",
           static_cast<unsigned long long>(s->ops_ok), secs, ops_s, mib_s);
    printf("  latency   p50 %.1f us, p99 %.1f us, p99.9 %.1f us, mean %.1f us, max %.1f us\n", p50,
           p99, p999, mean, static_cast<double>(s->latency.max_ns) / 1000.0);
    printf("  errors    %llu\n", static_cast<unsigned long long>(errors));
    for (int i = 0; i < error_kinds; i++)
        if (s->errors[i].count > 0)
            printf("    %-40s %llu\n", s->errors[i].name,
                   static_cast<unsigned long long>(s->errors[i].count));
    printf("RESULT label=%s target=%s op=%s size=%llu conns=%d depth=%d offsets=%s ops=%llu "
           "ops_s=%.1f mib_s=%.2f p50_us=%.1f p99_us=%.1f p999_us=%.1f mean_us=%.1f errors=%llu "
           "elapsed_s=%.3f\n",
           opts->label[0] ? opts->label : target_name, target_name, bench_op_name(opts->op),
           static_cast<unsigned long long>(opts->size_bytes), opts->conns, opts->depth,
           opts->random_offsets ? "random" : "seq", static_cast<unsigned long long>(s->ops_ok),
           ops_s, mib_s, p50, p99, p999, mean, static_cast<unsigned long long>(errors), secs);
    fflush(stdout);
}

uint64_t bench_now_ns()
{
    timespec ts;
    // The monotonic clock is unaffected by changes to the system time. Its origin is arbitrary, so
    // only differences between two readings mean anything.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

void offset_gen_init(offset_gen *g, const bench_options *opts, uint64_t seed)
{
    g->rng_state = seed * 0x9E3779B97F4A7C15ULL + 0x632BE59BD9B4E019ULL;
    if (g->rng_state == 0)
        g->rng_state = 1;
    g->next_seq_bytes = 0;
    // Counts the aligned positions where a full request fits: a span of 1048576 with size and
    // alignment 4096 gives 256. It needs size_bytes <= span_bytes, or the unsigned subtraction
    // wraps, and a nonzero alignment.
    g->slot_count = (opts->span_bytes - opts->size_bytes) / opts->align_bytes + 1;
}

uint64_t offset_gen_next(offset_gen *g, const bench_options *opts)
{
    if (opts->random_offsets)
        return (xorshift64(&g->rng_state) % g->slot_count) * opts->align_bytes;
    // Wraps before a request would cross the end: with span 10000 and size 4096 the offsets are 0,
    // 4096, 0, and the last 1808 bytes are not visited.
    if (g->next_seq_bytes + opts->size_bytes > opts->span_bytes)
        g->next_seq_bytes = 0;
    uint64_t offset = g->next_seq_bytes;
    g->next_seq_bytes += opts->size_bytes;
    return offset;
}

int offset_gen_percent(offset_gen *g)
{
    // Draws from the same state as random offsets, so a mixed run with random offsets advances the
    // generator twice per operation.
    return static_cast<int>(xorshift64(&g->rng_state) % 100);
}
