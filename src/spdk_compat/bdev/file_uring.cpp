/* The io_uring engine: one ring per channel. submit only prepares entries; the channel's
 * poller reaps completions, runs callbacks, then hands all prepared entries to the kernel in
 * one call. Short transfers and -EAGAIN are prepared again from where they stopped. */
#include "file_disk.h"

#include "spdk/log.h"

#include <liburing.h>

#include <new>

namespace
{

struct uring_channel {
    struct io_uring ring;
    uint32_t prepared;  /* entries not handed to the kernel yet */
    uint32_t in_kernel; /* entries handed over and not reaped */
};

uring_channel *uring_of(struct bdev_channel *ch)
{
    return static_cast<uring_channel *>(ch->module_ch);
}

/* The fallocate mode an unmap or write-zeroes tries first in the ring, or 0 when the disk has
 * shown that it supports neither (the record is then zeroed at once, by writing zeros). */
int zero_mode(const file_disk *disk, bool unmap)
{
    const int punch = FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE;
    const int zero = FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE;
    const bool can_punch = !disk->no_punch_hole.load(std::memory_order_relaxed);
    const bool can_zero = !disk->no_zero_range.load(std::memory_order_relaxed);
    if (unmap) {
        return can_punch ? punch : (can_zero ? zero : 0);
    }
    return can_zero ? zero : (can_punch ? punch : 0);
}

bool is_zeroing(const struct spdk_bdev_io *io)
{
    return io->type == SPDK_BDEV_IO_TYPE_UNMAP || io->type == SPDK_BDEV_IO_TYPE_WRITE_ZEROES;
}

int prepare(struct bdev_channel *ch, struct spdk_bdev_io *io)
{
    uring_channel *u = uring_of(ch);
    struct io_uring_sqe *sqe = io_uring_get_sqe(&u->ring);
    if (sqe == nullptr) {
        return -ENOMEM; /* cannot happen: the ring has an entry for every record */
    }
    file_disk *disk = file_disk_of(ch);
    uint64_t pos = file_io_position(io, ch->bdev->block_size);
    bool single = io->cur_iovcnt == 1;
    switch (io->type) {
    case SPDK_BDEV_IO_TYPE_READ:
        if (single) { /* the plain opcode skips importing a vector */
            io_uring_prep_read(sqe, disk->fd, io->cur_iovs[0].iov_base,
                               static_cast<unsigned>(io->cur_iovs[0].iov_len), pos);
            break;
        }
        io_uring_prep_readv(sqe, disk->fd, io->cur_iovs, static_cast<unsigned>(io->cur_iovcnt),
                            pos);
        break;
    case SPDK_BDEV_IO_TYPE_WRITE:
        if (single) {
            io_uring_prep_write(sqe, disk->fd, io->cur_iovs[0].iov_base,
                                static_cast<unsigned>(io->cur_iovs[0].iov_len), pos);
            break;
        }
        io_uring_prep_writev(sqe, disk->fd, io->cur_iovs, static_cast<unsigned>(io->cur_iovcnt),
                             pos);
        break;
    case SPDK_BDEV_IO_TYPE_FLUSH:
        io_uring_prep_fsync(sqe, disk->fd, IORING_FSYNC_DATASYNC);
        break;
    case SPDK_BDEV_IO_TYPE_UNMAP:
    case SPDK_BDEV_IO_TYPE_WRITE_ZEROES:
        /* In the ring, so zeroing never stalls the submitting thread. */
        io_uring_prep_fallocate(sqe, disk->fd, zero_mode(disk, io->type == SPDK_BDEV_IO_TYPE_UNMAP),
                                io->offset_blocks * ch->bdev->block_size,
                                bdev_io_bytes(io, ch->bdev->block_size));
        break;
    default:
        return -ENOTSUP;
    }
    io_uring_sqe_set_data(sqe, io);
    u->prepared++;
    return 0;
}

int uring_submit(struct bdev_channel *ch, struct spdk_bdev_io *io)
{
    if (is_zeroing(io) && zero_mode(file_disk_of(ch), io->type == SPDK_BDEV_IO_TYPE_UNMAP) == 0) {
        file_io_zero_now(ch, io);
        return 0;
    }
    return prepare(ch, io);
}

/* A fallocate mode the file system refused: remembered, and the record zeroed at once by the
 * methods that remain. */
bool zero_refused(struct bdev_channel *ch, struct spdk_bdev_io *io, int res)
{
    if (res != -EOPNOTSUPP && res != -ENOTSUP && res != -ENOSYS) {
        return false;
    }
    file_disk *disk = file_disk_of(ch);
    const int mode = zero_mode(disk, io->type == SPDK_BDEV_IO_TYPE_UNMAP);
    if ((mode & FALLOC_FL_PUNCH_HOLE) != 0) {
        disk->no_punch_hole.store(true, std::memory_order_relaxed);
    } else {
        disk->no_zero_range.store(true, std::memory_order_relaxed);
    }
    file_io_zero_now(ch, io);
    return true;
}

/* One completion: done, failed, or prepared again for the rest. */
void reap_one(struct bdev_channel *ch, struct spdk_bdev_io *io, int res)
{
    int rc;
    if (is_zeroing(io) && zero_refused(ch, io, res)) {
        return;
    }
    if (io->type == SPDK_BDEV_IO_TYPE_FLUSH || is_zeroing(io)) {
        rc = res == -EAGAIN || res == -EINTR ? 1 : (res < 0 ? res : 0);
    } else {
        rc = file_io_account(io, res, ch->bdev->block_size);
    }
    if (rc == 1) {
        rc = prepare(ch, io);
        if (rc == 0) {
            return;
        }
    }
    bdev_io_finish(io, rc);
}

int uring_poll(struct bdev_channel *ch)
{
    uring_channel *u = uring_of(ch);
    int reaped = 0;
    struct io_uring_cqe *cqe;
    while (u->in_kernel > 0 && io_uring_peek_cqe(&u->ring, &cqe) == 0) {
        auto *io = static_cast<struct spdk_bdev_io *>(io_uring_cqe_get_data(cqe));
        int res = cqe->res;
        io_uring_cqe_seen(&u->ring, cqe);
        u->in_kernel--;
        reap_one(ch, io, res);
        reaped++;
    }
    return reaped;
}

void uring_flush_queued(struct bdev_channel *ch)
{
    uring_channel *u = uring_of(ch);
    if (u->prepared == 0) {
        return;
    }
    int n = io_uring_submit(&u->ring);
    if (n > 0) {
        u->prepared -=
            static_cast<uint32_t>(n) < u->prepared ? static_cast<uint32_t>(n) : u->prepared;
        u->in_kernel += static_cast<uint32_t>(n);
    } else if (n != -EAGAIN && n != -EBUSY && n != -EINTR) {
        SPDK_ERRLOG("bdev %s: io_uring submit failed: %d\n", ch->bdev->name.c_str(), n);
    }
}

int uring_channel_create(struct spdk_bdev *bdev, struct bdev_channel *ch)
{
    auto *u = new (std::nothrow) uring_channel{};
    if (u == nullptr) {
        return -ENOMEM;
    }
    int rc = io_uring_queue_init(bdev_channel_records, &u->ring, 0);
    if (rc != 0) {
        SPDK_ERRLOG("bdev %s: cannot set up io_uring: %d\n", bdev->name.c_str(), rc);
        delete u;
        return rc;
    }
    ch->module_ch = u;
    return 0;
}

/* Waits for everything the kernel holds, so no buffer is touched after the channel is gone. */
void uring_channel_destroy(struct spdk_bdev *, struct bdev_channel *ch)
{
    uring_channel *u = uring_of(ch);
    if (u == nullptr) {
        return;
    }
    if (u->prepared > 0) {
        int n = io_uring_submit(&u->ring);
        u->in_kernel += n > 0 ? static_cast<uint32_t>(n) : 0;
    }
    while (u->in_kernel > 0) {
        struct io_uring_cqe *cqe;
        if (io_uring_wait_cqe(&u->ring, &cqe) != 0) {
            break;
        }
        io_uring_cqe_seen(&u->ring, cqe);
        u->in_kernel--;
    }
    io_uring_queue_exit(&u->ring);
    delete u;
    ch->module_ch = nullptr;
}

} // namespace

const bdev_module_ops file_uring_ops = {
    "io_uring", uring_channel_create, uring_channel_destroy, uring_submit,
    uring_poll, uring_flush_queued,   file_bdev_destruct,
};
