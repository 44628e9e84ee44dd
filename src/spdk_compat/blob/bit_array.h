// A fixed-size array of bits with a search for the lowest clear bit, used for the cluster and
// metadata page allocation state. Storage comes from calloc: its size follows from the device.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tarn::blob
{

class bit_array
{
  public:
    bit_array() = default;
    bit_array(const bit_array &) = delete;
    bit_array &operator=(const bit_array &) = delete;
    ~bit_array() { std::free(words_); }

    // Sizes the array to bits, all clear. false when memory runs out.
    bool resize(uint64_t bits)
    {
        std::free(words_);
        bits_ = bits;
        set_count_ = 0;
        hint_ = 0;
        words_ = static_cast<uint64_t *>(std::calloc(word_count() ? word_count() : 1, 8));
        return words_ != nullptr;
    }

    uint64_t size() const { return bits_; }
    uint64_t count_set() const { return set_count_; }
    uint64_t word_count() const { return (bits_ + 63) / 64; }

    bool test(uint64_t i) const { return (words_[i / 64] >> (i % 64)) & 1; }
    void set(uint64_t i)
    {
        if (!test(i)) {
            words_[i / 64] |= 1ull << (i % 64);
            set_count_++;
        }
    }
    void clear(uint64_t i)
    {
        if (test(i)) {
            words_[i / 64] &= ~(1ull << (i % 64));
            set_count_--;
            if (i / 64 < hint_) {
                hint_ = i / 64;
            }
        }
    }

    // Sets or clears every bit at once.
    void fill(bool value)
    {
        std::memset(words_, value ? 0xff : 0, word_count() * 8);
        if (value && bits_ % 64 != 0) {
            words_[word_count() - 1] &= (1ull << (bits_ % 64)) - 1;
        }
        set_count_ = value ? bits_ : 0;
        hint_ = 0;
    }

    // Lowest clear bit, or size() when every bit is set.
    uint64_t find_first_clear()
    {
        for (uint64_t w = hint_; w < word_count(); w++) {
            if (words_[w] != ~0ull) {
                hint_ = w;
                uint64_t i = w * 64 + static_cast<uint64_t>(__builtin_ctzll(~words_[w]));
                return i < bits_ ? i : bits_;
            }
        }
        hint_ = word_count();
        return bits_;
    }

    // Raw words, for saving and loading the array; bits past size() stay clear.
    const uint64_t *words() const { return words_; }
    void load_words(const uint64_t *src)
    {
        std::memcpy(words_, src, word_count() * 8);
        if (bits_ % 64 != 0) {
            words_[word_count() - 1] &= (1ull << (bits_ % 64)) - 1;
        }
        set_count_ = 0;
        for (uint64_t w = 0; w < word_count(); w++) {
            set_count_ += static_cast<uint64_t>(__builtin_popcountll(words_[w]));
        }
        hint_ = 0;
    }

  private:
    uint64_t *words_ = nullptr;
    uint64_t bits_ = 0;
    uint64_t set_count_ = 0;
    uint64_t hint_ = 0; // no clear bit lies in a word below this one
};

} // namespace tarn::blob
