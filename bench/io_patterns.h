// The block I/O patterns that the layer's benchmarks run, so that device and blob figures of
// one machine line up row by row.
#pragma once

#include <cstdint>

struct pattern {
    const char *name;
    bool write;
    bool random;
    uint32_t io_bytes;
    uint32_t depth;
};

inline constexpr pattern io_patterns[] = {
    {"randread 4k qd1", false, true, 4096, 1},    {"randread 4k qd32", false, true, 4096, 32},
    {"randwrite 4k qd1", true, true, 4096, 1},    {"randwrite 4k qd32", true, true, 4096, 32},
    {"seqread 1m qd1", false, false, 1 << 20, 1}, {"seqwrite 1m qd1", true, false, 1 << 20, 1},
};
