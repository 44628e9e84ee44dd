/*
 * Generates and verifies benchmark content computed from a seed and an absolute byte offset.
 * Filling and checking split a range the same way: single bytes up to an 8-byte boundary of the
 * offset, whole words in runs over a constant table, then the remaining bytes. Both paths must
 * yield the same value for a given offset, or data written in one split would fail a check made in
 * another.
 */
#include "pattern.h"

#include <cstring>

namespace
{

constexpr uint64_t table_words = 4096;
constexpr uint64_t c1 = 0x9E3779B97F4A7C15ULL; /* odd: k * C1 is distinct for every k */
constexpr uint64_t c2 = 0xD1B54A32D192ED03ULL;

struct pattern_table {
    uint64_t words[table_words];
    constexpr pattern_table() : words()
    {
        uint64_t x = 0x2545F4914F6CDD1DULL;
        for (uint64_t &w : words) {
            x += c1; /* splitmix64 */
            uint64_t z = x;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
            w = z ^ (z >> 31);
        }
    }
};

constexpr pattern_table pattern_rows;

uint64_t word_at(uint64_t seed, uint64_t word_index)
{
    return pattern_rows.words[word_index % table_words] ^ (word_index * c1 + seed * c2);
}

uint8_t byte_at(uint64_t seed, uint64_t offset_bytes)
{
    // Byte 0 is the lowest byte of the word, matching the little-endian copies of the word loops:
    // offset 13 is word 1, shifted right by 40.
    return static_cast<uint8_t>(word_at(seed, offset_bytes >> 3) >> ((offset_bytes & 7) * 8));
}

/* Calls run(words of the table, first linear term, count) for consecutive runs of whole words
 * starting at word_index, each run within one pass over the table, so that the inner loops are
 * plain contiguous loops the compiler vectorises. */
template <typename Run>
bool for_each_run(uint64_t seed, uint64_t word_index, size_t word_count, Run run)
{
    size_t done = 0;
    while (done < word_count) {
        uint64_t k = word_index + done;
        // A run ends where the table wraps: 10 words from word 4090 become a run of 6 and a run of
        // 4 that restarts at table entry 0.
        size_t in_table = table_words - k % table_words;
        size_t n = word_count - done < in_table ? word_count - done : in_table;
        if (!run(done, &pattern_rows.words[k % table_words], k * c1 + seed * c2, n))
            return false;
        done += n;
    }
    return true;
}

} // namespace

void pattern_fill(uint64_t seed, uint64_t offset_bytes, uint8_t *dst, size_t len_bytes)
{
    size_t i = 0;
    // It is the stream offset that gets aligned, not dst, which is why the word loop stores
    // through memcpy. Offset 13 with 30 bytes gives 3 single bytes, 3 words and 3 trailing bytes.
    for (; i < len_bytes && ((offset_bytes + i) & 7) != 0; i++)
        dst[i] = byte_at(seed, offset_bytes + i);
    size_t words = (len_bytes - i) / 8;
    uint8_t *base = dst + i;
    for_each_run(seed, (offset_bytes + i) >> 3, words,
                 [base](size_t first, const uint64_t *table, uint64_t linear, size_t n) {
                     // Adding c1 per word equals recomputing k * c1, as unsigned arithmetic wraps
                     // the same way in both.
                     for (size_t j = 0; j < n; j++, linear += c1) {
                         uint64_t w = table[j] ^ linear;
                         memcpy(base + (first + j) * 8, &w, 8); /* x86-64: little-endian */
                     }
                     return true;
                 });
    for (i += words * 8; i < len_bytes; i++)
        dst[i] = byte_at(seed, offset_bytes + i);
}

bool pattern_check(uint64_t seed, uint64_t offset_bytes, const uint8_t *src, size_t len_bytes)
{
    size_t i = 0;
    for (; i < len_bytes && ((offset_bytes + i) & 7) != 0; i++)
        if (src[i] != byte_at(seed, offset_bytes + i))
            return false;
    size_t words = (len_bytes - i) / 8;
    const uint8_t *base = src + i;
    bool same =
        for_each_run(seed, (offset_bytes + i) >> 3, words,
                     [base](size_t first, const uint64_t *table, uint64_t linear, size_t n) {
                         // Differences are gathered over the whole run and tested once, which
                         // keeps the inner loop free of branches; a mismatch stops the check at
                         // the end of its run.
                         uint64_t diff = 0;
                         for (size_t j = 0; j < n; j++, linear += c1) {
                             uint64_t w;
                             memcpy(&w, base + (first + j) * 8, 8);
                             diff |= w ^ table[j] ^ linear;
                         }
                         return diff == 0;
                     });
    if (!same)
        return false;
    for (i += words * 8; i < len_bytes; i++)
        if (src[i] != byte_at(seed, offset_bytes + i))
            return false;
    return true;
}

bool pattern_check_head(uint64_t seed, uint64_t offset_bytes, const uint8_t *src, size_t len_bytes)
{
    return pattern_check(seed, offset_bytes, src, len_bytes < 8 ? len_bytes : 8);
}
