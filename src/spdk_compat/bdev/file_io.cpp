/* Helpers shared by the io_uring and libaio engines: partial transfers, zeroing, probing. */
#include "file_disk.h"

#include <libaio.h>
#include <liburing.h>
#include <unistd.h>

namespace
{

/* Source of explicit zero writes; aligned for O_DIRECT. */
alignas(4096) const uint8_t zero_block[64 * 1024] = {};

// Turns the -1 and errno convention into 0 or a negative errno. An interrupted call is repeated
// over the full range, which is harmless because zeroing twice gives the same bytes.
int fallocate_retry(int fd, int mode, uint64_t offset, uint64_t len)
{
    int rc;
    do {
        rc = fallocate(fd, mode, static_cast<off_t>(offset), static_cast<off_t>(len));
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : -errno;
}

int write_zeros(int fd, uint64_t offset, uint64_t len)
{
    while (len > 0) {
        // At most 64 KiB per write: a length of 160 KiB goes out as 64, 64 and 32 KiB, as long as
        // no write is short.
        size_t chunk = len < sizeof(zero_block) ? static_cast<size_t>(len) : sizeof(zero_block);
        ssize_t n = pwrite(fd, zero_block, chunk, static_cast<off_t>(offset));
        // Retried immediately, without a pause, so the calling thread stays here until the write
        // moves on.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        // A write of 0 bytes makes no progress and would loop forever, so it becomes -EIO.
        if (n <= 0) {
            return n < 0 ? -errno : -EIO;
        }
        offset += static_cast<uint64_t>(n);
        len -= static_cast<uint64_t>(n);
    }
    return 0;
}

/* One zeroing method; on "not supported" the disk remembers and the next method is tried. */
int try_method(file_disk *disk, std::atomic<bool> &unsupported, int mode, uint64_t offset,
               uint64_t len)
{
    // Relaxed order is enough, since the flag guards no other data; a stale false only costs one
    // more refused call.
    if (unsupported.load(std::memory_order_relaxed)) {
        return -EOPNOTSUPP;
    }
    int rc = fallocate_retry(disk->fd, mode, offset, len);
    // Folded into one code, so file_disk_zero has a single value to test. Other errors, such as
    // -ENOSPC, pass through and end the fallback.
    if (rc == -EOPNOTSUPP || rc == -ENOTSUP || rc == -ENOSYS) {
        unsupported.store(true, std::memory_order_relaxed);
        return -EOPNOTSUPP;
    }
    return rc;
}

} // namespace

// With entries of 4096 and 8192 bytes and 6144 done, the first entry is dropped and 2048 bytes are
// left over. The second then starts 2048 bytes further on with 6144 to go.
int file_io_advance(struct spdk_bdev_io *io, uint64_t bytes)
{
    io->done_bytes += bytes;
    int first = 0;
    while (first < io->cur_iovcnt && bytes >= io->cur_iovs[first].iov_len) {
        bytes -= io->cur_iovs[first].iov_len;
        first++;
    }
    int remaining = io->cur_iovcnt - first;
    // The submitter's own vector must not be altered, so the first trim copies it. Later trims
    // work in place, which always fits because the number of entries never grows.
    bool owned = io->cur_iovs == io->iov_scratch || io->cur_iovs == io->heap_iovs ||
                 io->cur_iovs == &io->single_iov;
    struct iovec *dst = io->cur_iovs;
    if (!owned) {
        if (remaining <= bdev_io_inline_iovs) {
            dst = io->iov_scratch;
        } else {
            io->heap_iovs = static_cast<struct iovec *>(malloc(sizeof(struct iovec) * remaining));
            // done_bytes has already moved while cur_iovs has not, so the record must now be
            // failed, not queued again.
            if (io->heap_iovs == nullptr) {
                return -ENOMEM;
            }
            dst = io->heap_iovs;
        }
    }
    // Source and destination overlap when trimming in place, hence memmove.
    memmove(dst, io->cur_iovs + first, sizeof(struct iovec) * remaining);
    if (remaining > 0) {
        dst[0].iov_base = static_cast<uint8_t *>(dst[0].iov_base) + bytes;
        dst[0].iov_len -= bytes;
    }
    io->cur_iovs = dst;
    io->cur_iovcnt = remaining;
    return 0;
}

int file_io_account(struct spdk_bdev_io *io, long result, uint32_t block_size)
{
    // Nothing is recorded, so the next prepare repeats the same position and vector.
    if (result == -EAGAIN || result == -EINTR) {
        return 1;
    }
    if (result < 0) {
        return static_cast<int>(result);
    }
    uint64_t total = bdev_io_bytes(io, block_size);
    // With 16384 bytes in total and 4096 done, 12288 are left. A result of 8192 is short: it is
    // recorded and 1 returned, and the next round needs 4096.
    uint64_t left = total - io->done_bytes;
    if (result == 0) {
        return -EIO; /* the file ended early: never report a partial transfer as done */
    }
    if (static_cast<uint64_t>(result) >= left) {
        return 0;
    }
    int rc = file_io_advance(io, static_cast<uint64_t>(result));
    return rc != 0 ? rc : 1;
}

int file_disk_zero(file_disk *disk, uint64_t offset_bytes, uint64_t len_bytes, bool unmap)
{
    // Linux accepts a punch only together with KEEP_SIZE.
    const int punch = FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE;
    const int zero = FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE;
    /* An unmap prefers giving the space back; write-zeroes prefers keeping it allocated. On
     * a block device both ask the kernel for zeroing that reads back as zeros. */
    std::atomic<bool> &first_flag = unmap ? disk->no_punch_hole : disk->no_zero_range;
    // References, so that try_method marks the flag belonging to the mode it was given.
    std::atomic<bool> &second_flag = unmap ? disk->no_zero_range : disk->no_punch_hole;
    int rc = try_method(disk, first_flag, unmap ? punch : zero, offset_bytes, len_bytes);
    if (rc == -EOPNOTSUPP) {
        rc = try_method(disk, second_flag, unmap ? zero : punch, offset_bytes, len_bytes);
    }
    // Reached only when both modes are unsupported; a real failure of either one is returned as it
    // is.
    if (rc == -EOPNOTSUPP) {
        rc = write_zeros(disk->fd, offset_bytes, len_bytes);
    }
    return rc;
}

int file_disk_blocking_call(file_disk *disk, uint32_t block_size, const struct spdk_bdev_io *io)
{
    if (disk->blocking_call_hook != nullptr) {
        int rc = disk->blocking_call_hook(disk->blocking_call_arg, io);
        if (rc != 0) {
            return rc;
        }
    }
    // Syncs the whole file, whatever range the record names. Every other type falls through to
    // zeroing, so reads and writes must not be passed in.
    if (io->type == SPDK_BDEV_IO_TYPE_FLUSH) {
        return fdatasync(disk->fd) == 0 ? 0 : -errno;
    }
    return file_disk_zero(disk, io->offset_blocks * block_size, bdev_io_bytes(io, block_size),
                          io->type == SPDK_BDEV_IO_TYPE_UNMAP);
}

void file_io_zero_now(struct bdev_channel *ch, struct spdk_bdev_io *io)
{
    bdev_io_complete(io, file_disk_blocking_call(file_disk_of(ch), ch->bdev->block_size, io));
}

bool file_uring_available(void)
{
    // A static local is initialised once, even with several threads calling, and the answer then
    // holds for the life of the process.
    static const bool available = [] {
        struct io_uring ring;
        if (io_uring_queue_init(2, &ring, 0) != 0) {
            return false;
        }
        io_uring_queue_exit(&ring);
        return true;
    }();
    return available;
}

bool file_aio_available(void)
{
    static const bool available = [] {
        io_context_t ctx = nullptr;
        // io_setup requires the context to be zeroed beforehand. Any failure counts as
        // unavailable, including a system-wide AIO limit that is used up at that moment.
        if (io_setup(1, &ctx) != 0) {
            return false;
        }
        io_destroy(ctx);
        return true;
    }();
    return available;
}
