/* Deterministic content for benchmark data: every byte is a function of a stream seed and its
 * absolute byte offset, so a reader can check any range without remembering what was written, and
 * concurrent writers of one offset always write the same bytes. Reads can also be told apart by
 * their content: two ranges at different offsets hold different bytes. */
#ifndef TARN_BENCH_PATTERN_H
#define TARN_BENCH_PATTERN_H

#include <cstddef>
#include <cstdint>

/* The 8-byte little-endian word that covers bytes [8 * word_index, 8 * word_index + 8). */
inline uint64_t pattern_word(uint64_t seed, uint64_t word_index)
{
    uint64_t x = (word_index ^ (seed * 0xD1B54A32D192ED03ULL)) * 0x9E3779B97F4A7C15ULL;
    return x ^ (x >> 29) ^ 0x5A5A5A5A5A5A5A5AULL;
}

/* Writes the pattern of [offset_bytes, offset_bytes + len_bytes) into dst. */
void pattern_fill(uint64_t seed, uint64_t offset_bytes, uint8_t *dst, size_t len_bytes);

/* True when src holds exactly the pattern of [offset_bytes, offset_bytes + len_bytes). */
bool pattern_check(uint64_t seed, uint64_t offset_bytes, const uint8_t *src, size_t len_bytes);

/* True when the first min(8, len_bytes) bytes of src match the pattern at offset_bytes: a cheap
 * test of which of several outstanding reads a response answers. */
bool pattern_check_head(uint64_t seed, uint64_t offset_bytes, const uint8_t *src, size_t len_bytes);

#endif /* TARN_BENCH_PATTERN_H */
