// Test devices for the blobstore: a RAM spdk_bs_dev whose contents outlive the device object,
// with power-failure injection. After a chosen number of device operations the disk stops
// changing (optionally tearing the write in flight at that point), and the image that survives
// is either everything written so far or only what a completed flush covered.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "spdk/blob.h"

namespace tarn::test
{

struct ram_disk {
    std::mutex mu; // device operations may come from several threads; each takes it
    uint32_t blocklen = 512;
    uint64_t blocks = 0;
    std::vector<uint8_t> live;    // what reads see
    std::vector<uint8_t> durable; // what a completed flush made safe; empty: not tracked
    std::vector<std::pair<uint64_t, uint64_t>> unflushed; // byte ranges written since a flush

    // Fault injection.
    uint64_t ops = 0;                  // device operations seen (reads, writes, flushes...)
    uint64_t crash_after = UINT64_MAX; // operations that still apply; later ones do not
    bool tear_crash_write = false;     // the first write not applied lands half-way
    bool crashed = false;
    uint64_t writes = 0, flushes = 0, reads = 0, zeroes = 0;
    uint64_t devices_destroyed = 0;
    bool complete_inline = false; // completions inside the call instead of a message

    static std::shared_ptr<ram_disk> make(uint64_t bytes, uint32_t blocklen);
    // The image a restart would find: everything written, or only what flushes covered (the
    // disk must track durability for that). track_durable: the new disk tracks it too.
    std::shared_ptr<ram_disk> survivor(bool drop_unflushed, bool track_durable = true) const;
    void flip_byte(uint64_t offset) { live[offset] ^= 0x5a; }
};

// A new device object over the disk; the blobstore destroys it on unload, destroy or failure.
spdk_bs_dev *ram_dev_create(std::shared_ptr<ram_disk> disk);

} // namespace tarn::test
