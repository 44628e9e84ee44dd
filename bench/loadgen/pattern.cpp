#include "pattern.h"

#include <cstring>

namespace
{

uint8_t pattern_byte(uint64_t seed, uint64_t offset_bytes)
{
    return static_cast<uint8_t>(pattern_word(seed, offset_bytes >> 3) >> ((offset_bytes & 7) * 8));
}

} // namespace

void pattern_fill(uint64_t seed, uint64_t offset_bytes, uint8_t *dst, size_t len_bytes)
{
    size_t i = 0;
    /* Bytes up to the next word boundary, then whole words, then the tail. */
    for (; i < len_bytes && ((offset_bytes + i) & 7) != 0; i++)
        dst[i] = pattern_byte(seed, offset_bytes + i);
    uint64_t word_index = (offset_bytes + i) >> 3;
    for (; i + 8 <= len_bytes; i += 8, word_index++) {
        uint64_t w = pattern_word(seed, word_index);
        memcpy(dst + i, &w, 8); /* x86-64 is little-endian, as the pattern is defined */
    }
    for (; i < len_bytes; i++)
        dst[i] = pattern_byte(seed, offset_bytes + i);
}

bool pattern_check(uint64_t seed, uint64_t offset_bytes, const uint8_t *src, size_t len_bytes)
{
    size_t i = 0;
    for (; i < len_bytes && ((offset_bytes + i) & 7) != 0; i++)
        if (src[i] != pattern_byte(seed, offset_bytes + i))
            return false;
    uint64_t word_index = (offset_bytes + i) >> 3;
    uint64_t diff = 0;
    for (; i + 8 <= len_bytes; i += 8, word_index++) {
        uint64_t w;
        memcpy(&w, src + i, 8);
        diff |= w ^ pattern_word(seed, word_index);
    }
    if (diff != 0)
        return false;
    for (; i < len_bytes; i++)
        if (src[i] != pattern_byte(seed, offset_bytes + i))
            return false;
    return true;
}

bool pattern_check_head(uint64_t seed, uint64_t offset_bytes, const uint8_t *src, size_t len_bytes)
{
    return pattern_check(seed, offset_bytes, src, len_bytes < 8 ? len_bytes : 8);
}
