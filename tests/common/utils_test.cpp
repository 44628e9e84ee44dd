/*
 * Checks two rounding helpers against tables of exact results: one maps a byte range onto the I/O
 * units it touches, the other rounds a byte count up to whole units. Both tables reach the top of
 * the 64-bit range, where a plain round-up would wrap. Each helper also has a refusal test that
 * expects -EINVAL and outputs that keep their old values.
 */
#include "common/utils.h"

#include <cerrno>
#include <cstdint>
#include <gtest/gtest.h>

namespace
{

struct io_units_case {
    uint64_t offset;
    uint64_t length;
    uint32_t unit;
    uint64_t unit_offset;
    uint64_t unit_len;
    uint32_t buf_offset;
};

TEST(CalcIoUnits, MapsRangesOntoTheUnitsTheyTouch)
{
    constexpr uint64_t max = UINT64_MAX;
    // In the first row 5000 / 4096 gives unit 1 with 904 bytes left over; the last byte, 14999,
    // lies in unit 3, so units 1 to 3 make a count of 3. An empty range yields three zeros
    // whatever its offset.
    const io_units_case cases[] = {
        {5000, 10000, 4096, 1, 3, 904},
        {0, 1048576, 4096, 0, 256, 0},
        {4096, 1048576, 4096, 1, 256, 0},
        {1, 1048576, 4096, 0, 257, 1},
        {4095, 2, 4096, 0, 2, 4095},
        {8191, 1, 4096, 1, 1, 4095},
        {1543, 0, 4096, 0, 0, 0},
        {max, 0, 4096, 0, 0, 0},
        {100, 10, 4096, 0, 1, 100},
        {8192, 8192, 4096, 2, 2, 0},
        {511, 2, 512, 0, 2, 511},
        /* A range ending at the last byte of the address space: rounding its end up would
         * wrap, the count must not. */
        {max - 4095, 4095, 4096, max / 4096, 1, 0},
        {max - 1, 1, 1, max - 1, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "offset=" << c.offset << " length=" << c.length << " unit=" << c.unit);
        // 77 appears in no expected column, so an output that was never stored fails the
        // comparison.
        uint64_t unit_offset = 77, unit_len = 77;
        uint32_t buf_offset = 77;
        ASSERT_EQ(
            tarn_calc_io_units(c.offset, c.length, c.unit, &unit_offset, &unit_len, &buf_offset),
            0);
        EXPECT_EQ(unit_offset, c.unit_offset);
        EXPECT_EQ(unit_len, c.unit_len);
        EXPECT_EQ(buf_offset, c.buf_offset);
    }
}

TEST(CalcIoUnits, RefusesZeroUnitAndMissingOutputsLeavingOutputsAlone)
{
    uint64_t unit_offset = 7, unit_len = 8;
    uint32_t buf_offset = 9;
    EXPECT_EQ(tarn_calc_io_units(10, 10, 0, &unit_offset, &unit_len, &buf_offset), -EINVAL);
    // An empty range does not excuse a zero unit: the unit is refused before the all-zero result
    // applies.
    EXPECT_EQ(tarn_calc_io_units(10, 0, 0, &unit_offset, &unit_len, &buf_offset), -EINVAL);
    EXPECT_EQ(tarn_calc_io_units(10, 10, 512, nullptr, &unit_len, &buf_offset), -EINVAL);
    EXPECT_EQ(tarn_calc_io_units(10, 10, 512, &unit_offset, nullptr, &buf_offset), -EINVAL);
    EXPECT_EQ(tarn_calc_io_units(10, 10, 512, &unit_offset, &unit_len, nullptr), -EINVAL);
    EXPECT_EQ(unit_offset, 7u);
    EXPECT_EQ(unit_len, 8u);
    EXPECT_EQ(buf_offset, 9u);
}

TEST(CalcCeilUnits, RoundsUpWithoutOverflow)
{
    struct ceil_case {
        uint64_t bytes;
        uint64_t unit;
        uint64_t units;
    };
    // Adding unit - 1 before dividing would wrap for the large rows: UINT64_MAX + 1 is 0, yet the
    // answer for unit 2 is 2^63.
    const ceil_case cases[] = {
        {0, 1048576, 0},
        {1, 1048576, 1},
        {1048576, 1048576, 1},
        {1048577, 1048576, 2},
        {UINT64_MAX, 1048576, uint64_t{1} << 44},
        {UINT64_MAX, 1, UINT64_MAX},
        {UINT64_MAX, 2, uint64_t{1} << 63},
        {UINT64_MAX, UINT64_MAX, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "bytes=" << c.bytes << " unit=" << c.unit);
        uint64_t units = 0;
        ASSERT_EQ(tarn_calc_ceil_units(c.bytes, c.unit, &units), 0);
        EXPECT_EQ(units, c.units);
    }
}

TEST(CalcCeilUnits, RefusesZeroUnitAndMissingOutput)
{
    uint64_t units = 5;
    EXPECT_EQ(tarn_calc_ceil_units(10, 0, &units), -EINVAL);
    EXPECT_EQ(units, 5u);
    EXPECT_EQ(tarn_calc_ceil_units(10, 4096, nullptr), -EINVAL);
}

} // namespace
