#include "common/utils.h"

#include <cerrno>

int tarn_calc_io_units(uint64_t offset_bytes, uint64_t len_bytes, uint32_t io_unit_size,
                       uint64_t *unit_offset, uint64_t *unit_len, uint32_t *buf_offset_out)
{
    if (unit_offset == nullptr || unit_len == nullptr || buf_offset_out == nullptr ||
        io_unit_size == 0) {
        return -EINVAL;
    }
    if (len_bytes == 0) {
        *unit_offset = 0;
        *unit_len = 0;
        *buf_offset_out = 0;
        return 0;
    }
    const uint64_t unit = io_unit_size;
    const uint64_t first_unit = offset_bytes / unit;
    const uint64_t end_bytes = offset_bytes + len_bytes; /* first byte past the range */
    /* Units up to the one holding the last byte, counted without rounding the end up, so an
     * end just below 2^64 cannot wrap. */
    const uint64_t last_unit = (end_bytes - 1) / unit;

    *unit_offset = first_unit;
    *unit_len = last_unit - first_unit + 1;
    *buf_offset_out = static_cast<uint32_t>(offset_bytes % unit);
    return 0;
}

int tarn_calc_ceil_units(uint64_t bytes, uint64_t unit_size, uint64_t *units_out)
{
    if (units_out == nullptr || unit_size == 0) {
        return -EINVAL;
    }
    *units_out = bytes / unit_size + (bytes % unit_size != 0 ? 1 : 0);
    return 0;
}
