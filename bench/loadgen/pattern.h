/* Deterministic content for benchmark data: every byte is a function of a stream seed and its
 * absolute byte offset, so a reader can check any range without remembering what was written, and
 * concurrent writers of one offset always write the same bytes. Reads can also be told apart by
 * their content: two ranges at different offsets hold different bytes.
 *
 * Word k (bytes [8k, 8k + 8), little-endian) is table[k mod 4096] ^ (k * C1 + seed * C2): the
 * table makes the bytes irregular, the linear term makes every word of a stream distinct, and the
 * whole is cheap enough to fill and check a MiB in a few tens of microseconds, so the load
 * generator is not what limits a run. */
#ifndef TARN_BENCH_PATTERN_H
#define TARN_BENCH_PATTERN_H

#include <cstddef>
#include <cstdint>

/* Writes the pattern of [offset_bytes, offset_bytes + len_bytes) into dst. */
void pattern_fill(uint64_t seed, uint64_t offset_bytes, uint8_t *dst, size_t len_bytes);

/* True when src holds exactly the pattern of [offset_bytes, offset_bytes + len_bytes). */
bool pattern_check(uint64_t seed, uint64_t offset_bytes, const uint8_t *src, size_t len_bytes);

/* True when the first min(8, len_bytes) bytes of src match the pattern at offset_bytes: a cheap
 * test of which of several outstanding reads a response answers. */
bool pattern_check_head(uint64_t seed, uint64_t offset_bytes, const uint8_t *src, size_t len_bytes);

#endif /* TARN_BENCH_PATTERN_H */
