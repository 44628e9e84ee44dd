/* A bdev over a file or block device: the state shared by the io_uring and libaio engines. */
#ifndef TARN_SPDK_BDEV_FILE_DISK_H
#define TARN_SPDK_BDEV_FILE_DISK_H

#include "bdev_modules.h"

#include <atomic>

struct file_disk {
    int fd; /* O_RDWR, exclusively locked; closed by destruct */
    bool is_block_device;
    bool direct;        /* opened with O_DIRECT */
    file_engine engine; /* the one in use (after run-time detection) */
    /* Learnt at run time, shared by all channels of this disk. */
    std::atomic<bool> no_punch_hole;
    std::atomic<bool> no_zero_range;
    std::atomic<bool> no_aio_fdsync;
    /* For tests: runs on the thread about to make one of the blocking calls below, before the
     * call; a negative errno it returns fails the record instead. Set before any I/O. */
    int (*blocking_call_hook)(void *arg, const struct spdk_bdev_io *io);
    void *blocking_call_arg;
};

inline file_disk *file_disk_of(struct bdev_channel *ch)
{
    return static_cast<file_disk *>(ch->bdev->module_ctx);
}

/* Byte position of what remains of a read or write. */
inline uint64_t file_io_position(const struct spdk_bdev_io *io, uint32_t block_size)
{
    return io->offset_blocks * block_size + io->done_bytes;
}

/* Records `bytes` more as done and trims the front of io->cur_iovs to what remains; may use
 * the record's scratch vector or, for a long vector, one allocation. 0 or -ENOMEM. */
int file_io_advance(struct spdk_bdev_io *io, uint64_t bytes);

/* Handles the result of one kernel read or write: 1 when the I/O must be queued again (a
 * short transfer or -EAGAIN), 0 when it is done, or a negative errno. */
int file_io_account(struct spdk_bdev_io *io, long result, uint32_t block_size);

/* Unmap and write-zeroes, done at once on the calling thread (punch hole or zero range,
 * falling back to writing zeros): 0 or a negative errno. */
int file_disk_zero(file_disk *disk, uint64_t offset_bytes, uint64_t len_bytes, bool unmap);

/* The blocking call an unmap, write-zeroes or flush record stands for (fallocate or writes of
 * zeros, or fdatasync), made on the calling thread: 0 or a negative errno. */
int file_disk_blocking_call(file_disk *disk, uint32_t block_size, const struct spdk_bdev_io *io);

/* Which engines the running kernel offers; probed once. */
bool file_uring_available(void);
bool file_aio_available(void);

/* Closes the descriptor (dropping the lock) and frees the disk. */
void file_bdev_destruct(struct spdk_bdev *bdev);

/* Unmap or write-zeroes of a record, done at once; the record completes from the poller. */
void file_io_zero_now(struct bdev_channel *ch, struct spdk_bdev_io *io);

extern const bdev_module_ops file_uring_ops;
extern const bdev_module_ops file_aio_ops;

#endif /* TARN_SPDK_BDEV_FILE_DISK_H */
