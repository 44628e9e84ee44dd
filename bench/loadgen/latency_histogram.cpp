/*
 * Counts latencies in fixed buckets and keeps a running count, sum and maximum beside them. A
 * quantile is found by walking the buckets upward until the wanted rank is covered. The two index
 * mappings mirror each other, so they must change together and with latency_bucket_count.
 */
#include "latency_histogram.h"

#include <cmath>
#include <cstring>

namespace
{

int bucket_of(uint64_t v)
{
    if (v < 128)
        return static_cast<int>(v);
    // The shift leaves seven significant bits, 64 to 127: 1000 has msb 9 and shift 3, 1000 >> 3 is
    // 125, sub is 61 and the index 128 + 128 + 61 = 317.
    int msb = 63 - __builtin_clzll(v);
    int shift = msb - 6;
    int sub = static_cast<int>((v >> shift) - 64);
    return 128 + (shift - 1) * 64 + sub;
}

/* Middle of the bucket's value range, in ns. */
double bucket_value(int index)
{
    if (index < 128)
        return index;
    int shift = (index - 128) / 64 + 1;
    int sub = (index - 128) % 64;
    double low = static_cast<double>(static_cast<uint64_t>(64 + sub) << shift);
    return low + static_cast<double>(1ULL << shift) / 2.0;
}

} // namespace

void latency_histogram_init(latency_histogram *h)
{
    memset(h, 0, sizeof(*h));
}

void latency_histogram_record(latency_histogram *h, uint64_t latency_ns)
{
    h->bucket_counts[bucket_of(latency_ns)]++;
    h->sample_count++;
    h->sum_ns += static_cast<double>(latency_ns);
    if (latency_ns > h->max_ns)
        h->max_ns = latency_ns;
}

void latency_histogram_merge(latency_histogram *into, const latency_histogram *from)
{
    for (int i = 0; i < latency_bucket_count; i++)
        into->bucket_counts[i] += from->bucket_counts[i];
    into->sample_count += from->sample_count;
    into->sum_ns += from->sum_ns;
    if (from->max_ns > into->max_ns)
        into->max_ns = from->max_ns;
}

double latency_histogram_quantile_ns(const latency_histogram *h, double q)
{
    if (h->sample_count == 0)
        return 0;
    /* The rank of the sample at quantile q, counted from 1. */
    auto rank = static_cast<uint64_t>(std::ceil(q * static_cast<double>(h->sample_count)));
    if (rank < 1)
        rank = 1;
    uint64_t seen = 0;
    for (int i = 0; i < latency_bucket_count; i++) {
        seen += h->bucket_counts[i];
        if (seen >= rank) {
            double v = bucket_value(i);
            // The middle of a bucket can exceed every sample: a lone 1000 gives 1004, so the
            // maximum caps it.
            return v > static_cast<double>(h->max_ns) ? static_cast<double>(h->max_ns) : v;
        }
    }
    return static_cast<double>(h->max_ns);
}
