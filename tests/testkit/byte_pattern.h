/* Deterministic test content: every byte is a function of a seed and its absolute position, so
 * a reader checks any range without keeping what was written, and two seeds or two positions
 * hold different bytes. */
#ifndef TARN_TESTKIT_BYTE_PATTERN_H
#define TARN_TESTKIT_BYTE_PATTERN_H

#include <cstddef>
#include <cstdint>
#include <vector>

/* The byte at position `pos` of the pattern named by `seed`. */
inline uint8_t byte_pattern_at(uint64_t seed, uint64_t pos)
{
    uint64_t x = (pos + 1) * 0x9E3779B97F4A7C15ull ^ (seed * 0xC2B2AE3D27D4EB4Full);
    x ^= x >> 29;
    return static_cast<uint8_t>(x ^ (x >> 17));
}

/* Fills dst[0, len_bytes) with the pattern's bytes from position `pos`. */
inline void byte_pattern_fill(uint8_t *dst, size_t len_bytes, uint64_t seed, uint64_t pos = 0)
{
    for (size_t i = 0; i < len_bytes; ++i) {
        dst[i] = byte_pattern_at(seed, pos + i);
    }
}

/* The pattern's bytes [pos, pos + len_bytes). */
inline std::vector<uint8_t> byte_pattern(uint64_t seed, uint64_t pos, uint64_t len_bytes)
{
    std::vector<uint8_t> out(len_bytes);
    byte_pattern_fill(out.data(), out.size(), seed, pos);
    return out;
}

#endif /* TARN_TESTKIT_BYTE_PATTERN_H */
