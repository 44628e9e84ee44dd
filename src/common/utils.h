/* Byte-to-unit arithmetic of the engine: pure functions, callable on any thread. */
#ifndef TARN_COMMON_UTILS_H
#define TARN_COMMON_UTILS_H

#include <cstdint>

/* Maps the byte range [offset_bytes, offset_bytes + len_bytes) onto the I/O units it touches:
 * the first unit's index, the number of units, and the range's byte position inside the first
 * unit (and so inside a buffer holding the touched units). A zero-length range gives 0, 0, 0.
 * -EINVAL when an output is null or io_unit_size is 0; outputs are then untouched. The caller
 * guarantees that the range ends within 2^64 - 1. */
int tarn_calc_io_units(uint64_t offset_bytes, uint64_t len_bytes, uint32_t io_unit_size,
                       uint64_t *unit_offset, uint64_t *unit_len, uint32_t *buf_offset_out);

/* *units_out = ceil(bytes / unit_size); -EINVAL (output untouched) when units_out is null or
 * unit_size is 0. Never overflows. */
int tarn_calc_ceil_units(uint64_t bytes, uint64_t unit_size, uint64_t *units_out);

#endif /* TARN_COMMON_UTILS_H */
