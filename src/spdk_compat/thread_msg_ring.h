// Bounded lock-free multi-producer, single-consumer queue of messages for one SPDK thread.
//
// Each cell carries a sequence number that says whose turn it is: a producer may fill cell
// `pos % capacity` when its sequence equals pos, and the consumer may take it when the sequence
// equals pos + 1. Producers claim positions with a compare-and-swap on `tail_`, so one producer's
// messages keep their order; nothing is allocated per message.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "spdk/thread.h"

namespace tarn::spdk_compat
{

struct thread_msg {
    spdk_msg_fn fn;
    void *ctx;
};

class thread_msg_ring
{
  public:
    static constexpr uint64_t capacity = 65536;

    // Returns false when the cells cannot be allocated.
    bool init()
    {
        cells_.reset(new (std::nothrow) cell[capacity]);
        if (!cells_) {
            return false;
        }
        for (uint64_t i = 0; i < capacity; i++) {
            cells_[i].seq.store(i, std::memory_order_relaxed);
        }
        return true;
    }

    // Any thread. 0, or -EIO when every cell holds a message not yet taken.
    int push(spdk_msg_fn fn, void *ctx)
    {
        uint64_t pos = tail_.load(std::memory_order_relaxed);
        cell *c;
        for (;;) {
            c = &cells_[pos & (capacity - 1)];
            uint64_t seq = c->seq.load(std::memory_order_acquire);
            auto diff = static_cast<int64_t>(seq - pos);
            if (diff == 0) {
                if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    break;
                }
            } else if (diff < 0) {
                return -EIO;
            } else {
                pos = tail_.load(std::memory_order_relaxed);
            }
        }
        c->msg = {fn, ctx};
        c->seq.store(pos + 1, std::memory_order_release);
        return 0;
    }

    // Consumer only. The position up to which messages had been claimed by now; a poll takes only
    // messages below it, so messages sent while it runs wait for the next poll.
    uint64_t claimed_end() const { return tail_.load(std::memory_order_acquire); }

    // Consumer only. Takes the oldest message if it lies below `end` and has been published.
    bool pop(uint64_t end, thread_msg *out)
    {
        if (head_ >= end) {
            return false;
        }
        cell &c = cells_[head_ & (capacity - 1)];
        if (c.seq.load(std::memory_order_acquire) != head_ + 1) {
            return false;
        }
        *out = c.msg;
        c.seq.store(head_ + capacity, std::memory_order_release);
        head_++;
        return true;
    }

    // Consumer only. True when no message has been claimed beyond those already taken.
    bool empty() const { return tail_.load(std::memory_order_acquire) == head_; }

  private:
    struct cell {
        std::atomic<uint64_t> seq;
        thread_msg msg;
    };

    std::unique_ptr<cell[]> cells_;
    alignas(64) std::atomic<uint64_t> tail_{0};
    alignas(64) uint64_t head_ = 0; // consumer only
};

} // namespace tarn::spdk_compat
