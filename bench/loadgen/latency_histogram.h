/* Latency histogram with log-linear buckets: exact below 128 ns, then 64 buckets per power of two
 * (about 1.6 % resolution). Fixed size, no allocation; one per worker thread, merged at the end. */
#ifndef TARN_BENCH_LATENCY_HISTOGRAM_H
#define TARN_BENCH_LATENCY_HISTOGRAM_H

#include <cstdint>

constexpr int latency_bucket_count = 128 + 57 * 64;

struct latency_histogram {
    uint64_t bucket_counts[latency_bucket_count];
    uint64_t sample_count;
    uint64_t max_ns;
    double sum_ns;
};

void latency_histogram_init(latency_histogram *h);
void latency_histogram_record(latency_histogram *h, uint64_t latency_ns);
void latency_histogram_merge(latency_histogram *into, const latency_histogram *from);
/* The latency at quantile q (0 < q <= 1) in ns, 0 when the histogram is empty. */
double latency_histogram_quantile_ns(const latency_histogram *h, double q);

#endif /* TARN_BENCH_LATENCY_HISTOGRAM_H */
