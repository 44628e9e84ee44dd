// Builds wire messages byte by byte in tests, independently of the codec under test.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace tarn_test
{

// Appends integers low byte first by shifting, so the bytes are the same on any host, and returns
// itself so that a message reads as one chain. Payload lengths are never worked out here: the test
// writes them, which lets it state wrong ones.
struct Wire {
    std::vector<uint8_t> bytes;

    Wire &u32(uint32_t v)
    {
        for (int i = 0; i < 4; i++) {
            bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
        return *this;
    }
    // The cast keeps the bits: -9 becomes 0xFFFFFFF7.
    Wire &s32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
    Wire &u64(uint64_t v)
    {
        for (int i = 0; i < 8; i++) {
            bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
        return *this;
    }
    Wire &raw(std::initializer_list<uint8_t> b)
    {
        bytes.insert(bytes.end(), b);
        return *this;
    }
    Wire &fill(size_t n, uint8_t value)
    {
        bytes.insert(bytes.end(), n, value);
        return *this;
    }
    Wire &append(const std::vector<uint8_t> &b)
    {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
};

} // namespace tarn_test
