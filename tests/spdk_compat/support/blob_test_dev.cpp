// RAM spdk_bs_dev with power-failure injection; see blob_test_dev.h.
#include "blob_test_dev.h"

#include <cstring>

#include "spdk/thread.h"

namespace tarn::test
{

// The size is rounded down to whole blocks: 1000 bytes with 512-byte blocks give one block.
// `durable` starts as a copy of the zeroed `live`, which also switches tracking on.
std::shared_ptr<ram_disk> ram_disk::make(uint64_t bytes, uint32_t blocklen)
{
    auto d = std::make_shared<ram_disk>();
    d->blocklen = blocklen;
    d->blocks = bytes / blocklen;
    d->live.assign(d->blocks * blocklen, 0);
    d->durable = d->live;
    return d;
}

// Counters and fault injection settings start from their defaults in the new disk, so it works
// again after a crash of the old one.
std::shared_ptr<ram_disk> ram_disk::survivor(bool drop_unflushed, bool track_durable) const
{
    auto d = std::make_shared<ram_disk>();
    d->blocklen = blocklen;
    d->blocks = blocks;
    d->live = drop_unflushed ? durable : live;
    // Leaving `durable` empty is what turns tracking off: mark_written() then records nothing.
    if (track_durable) {
        d->durable = d->live;
    }
    return d;
}

namespace
{

struct ram_dev {
    spdk_bs_dev base; // first: the blobstore's pointer is ours
    std::shared_ptr<ram_disk> disk;
};

// The cast relies on `base` being the first member of ram_dev.
ram_disk &disk_of(spdk_bs_dev *dev)
{
    return *reinterpret_cast<ram_dev *>(dev)->disk;
}

struct completion {
    spdk_bs_dev_cb_args *args;
    int rc;
};

void complete_msg(void *arg)
{
    auto *c = static_cast<completion *>(arg);
    c->args->cb_fn(c->args->channel, c->args->cb_arg, c->rc);
    delete c;
}

// The caller must hold the disk's mutex and be done with the disk. On the message path the
// callback runs in a later poll of the submitting thread, so that must be an SPDK thread.
void complete(spdk_bs_dev *dev, spdk_bs_dev_cb_args *args, int rc)
{
    if (disk_of(dev).complete_inline) {
        disk_of(dev).mu.unlock(); // the caller's lock: a completion may start the next I/O
        args->cb_fn(args->channel, args->cb_arg, rc);
        // Taken again because the unique_lock in the caller still counts as owner and unlocks when
        // it goes out of scope.
        disk_of(dev).mu.lock();
        return;
    }
    spdk_thread_send_msg(spdk_get_thread(), complete_msg, new completion{args, rc});
}

// Counts one operation; true when it may still change the disk.
bool applies(ram_disk &d)
{
    // With crash_after = 2, operations 1 and 2 apply and the third sets `crashed`. The flag stays
    // set, so raising crash_after later does not revive the disk.
    d.ops++;
    if (d.ops > d.crash_after) {
        d.crashed = true;
    }
    return !d.crashed;
}

bool in_range(ram_disk &d, uint64_t lba, uint64_t count)
{
    // Written as a subtraction because lba + count could wrap around. With 8 blocks and lba 6, a
    // count of 2 passes and 3 fails; the first test keeps the subtraction from going below zero.
    return lba <= d.blocks && count <= d.blocks - lba;
}

void mark_written(ram_disk &d, uint64_t off, uint64_t len)
{
    if (!d.durable.empty()) {
        d.unflushed.emplace_back(off, len);
    }
}

// A null src means zeroes. The range must have been checked by the caller, and a torn write needs
// real data: of a 4096-byte write the first 2048 bytes land, while zeroing is lost as a whole.
void dev_write_bytes(ram_disk &d, const void *src, uint64_t lba, uint64_t count)
{
    uint64_t off = lba * d.blocklen, len = count * d.blocklen;
    bool first_lost = d.ops == d.crash_after; // checked before applies() counts it
    if (!applies(d)) {
        if (first_lost && d.tear_crash_write && src != nullptr) {
            std::memcpy(&d.live[off], src, len / 2); // half of it reached the medium
            mark_written(d, off, len / 2);
        }
        return;
    }
    if (src != nullptr) {
        std::memcpy(&d.live[off], src, len);
    } else {
        std::memset(&d.live[off], 0, len);
    }
    mark_written(d, off, len);
}

void dev_read(spdk_bs_dev *dev, spdk_io_channel *, void *payload, uint64_t lba, uint32_t lba_count,
              spdk_bs_dev_cb_args *args)
{
    std::unique_lock lock(disk_of(dev).mu);
    ram_disk &d = disk_of(dev);
    // A read counts towards the crash point but does not go through applies(), so it still returns
    // the contents of `live` after the crash.
    d.ops++;
    d.reads++;
    if (!in_range(d, lba, lba_count)) {
        complete(dev, args, -EINVAL);
        return;
    }
    std::memcpy(payload, &d.live[lba * d.blocklen], uint64_t(lba_count) * d.blocklen);
    complete(dev, args, 0);
}

void dev_write(spdk_bs_dev *dev, spdk_io_channel *, void *payload, uint64_t lba, uint32_t lba_count,
               spdk_bs_dev_cb_args *args)
{
    std::unique_lock lock(disk_of(dev).mu);
    ram_disk &d = disk_of(dev);
    d.writes++;
    if (!in_range(d, lba, lba_count)) {
        complete(dev, args, -EINVAL);
        return;
    }
    dev_write_bytes(d, payload, lba, lba_count);
    // Success is reported even when the crash swallowed the data, so the loss shows only in what
    // is read back later.
    complete(dev, args, 0);
}

void dev_zeroes(spdk_bs_dev *dev, spdk_io_channel *, uint64_t lba, uint64_t lba_count,
                spdk_bs_dev_cb_args *args)
{
    std::unique_lock lock(disk_of(dev).mu);
    ram_disk &d = disk_of(dev);
    d.zeroes++;
    if (!in_range(d, lba, lba_count)) {
        complete(dev, args, -EINVAL);
        return;
    }
    dev_write_bytes(d, nullptr, lba, lba_count);
    complete(dev, args, 0);
}

void dev_flush(spdk_bs_dev *dev, spdk_io_channel *, spdk_bs_dev_cb_args *args)
{
    std::unique_lock lock(disk_of(dev).mu);
    ram_disk &d = disk_of(dev);
    d.flushes++;
    if (applies(d)) {
        // Copies what `live` holds now, so ranges that overlap or were written twice end up with
        // the newest bytes.
        for (auto [off, len] : d.unflushed) {
            std::memcpy(&d.durable[off], &d.live[off], len);
        }
        d.unflushed.clear();
    }
    complete(dev, args, 0);
}

int channel_create_cb(void *, void *)
{
    return 0;
}
void channel_destroy_cb(void *, void *) {}

spdk_io_channel *dev_create_channel(spdk_bs_dev *dev)
{
    return spdk_get_io_channel(dev);
}

void dev_destroy_channel(spdk_bs_dev *, spdk_io_channel *ch)
{
    spdk_put_io_channel(ch);
}

void dev_unregistered(void *io_device)
{
    delete static_cast<ram_dev *>(io_device);
}

void dev_destroy(spdk_bs_dev *dev)
{
    // Counted before unregistering, since dev_unregistered() deletes the device and with it this
    // path to the disk.
    disk_of(dev).devices_destroyed++;
    spdk_io_device_unregister(dev, dev_unregistered);
}

} // namespace

spdk_bs_dev *ram_dev_create(std::shared_ptr<ram_disk> disk)
{
    auto *d = new ram_dev{};
    d->disk = std::move(disk);
    d->base.create_channel = dev_create_channel;
    d->base.destroy_channel = dev_destroy_channel;
    d->base.destroy = dev_destroy;
    d->base.read = dev_read;
    d->base.write = dev_write;
    d->base.flush = dev_flush;
    d->base.write_zeroes = dev_zeroes;
    d->base.unmap = dev_zeroes;
    // Read through d->disk because the parameter was moved from above and is now null.
    d->base.blockcnt = d->disk->blocks;
    d->base.blocklen = d->disk->blocklen;
    spdk_io_device_register(d, channel_create_cb, channel_destroy_cb, 0, "ram_bs_dev");
    return &d->base;
}

} // namespace tarn::test
