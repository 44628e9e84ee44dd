/* The RAM bdev: a zeroed buffer; I/O is a copy, completed from the channel's poller. */
#include "bdev_modules.h"

#include <cstdarg>
#include <cstdio>
#include <new>

namespace
{

struct malloc_disk {
    uint8_t *data; /* num_blocks * block_size bytes, from calloc */
};

void copy_vector(uint8_t *disk_at, struct iovec *iovs, int iovcnt, bool to_disk)
{
    for (int i = 0; i < iovcnt; i++) {
        if (to_disk) {
            memcpy(disk_at, iovs[i].iov_base, iovs[i].iov_len);
        } else {
            memcpy(iovs[i].iov_base, disk_at, iovs[i].iov_len);
        }
        disk_at += iovs[i].iov_len;
    }
}

int malloc_submit(struct bdev_channel *ch, struct spdk_bdev_io *io)
{
    struct spdk_bdev *bdev = ch->bdev;
    auto *disk = static_cast<malloc_disk *>(bdev->module_ctx);
    uint8_t *at = disk->data + io->offset_blocks * bdev->block_size;
    switch (io->type) {
    case SPDK_BDEV_IO_TYPE_READ:
        copy_vector(at, io->iovs, io->iovcnt, false);
        break;
    case SPDK_BDEV_IO_TYPE_WRITE:
        copy_vector(at, io->iovs, io->iovcnt, true);
        break;
    case SPDK_BDEV_IO_TYPE_UNMAP:
    case SPDK_BDEV_IO_TYPE_WRITE_ZEROES:
        memset(at, 0, bdev_io_bytes(io, bdev->block_size));
        break;
    case SPDK_BDEV_IO_TYPE_FLUSH:
        break;
    default:
        return -ENOTSUP;
    }
    bdev_io_complete(io, 0);
    return 0;
}

int malloc_channel_create(struct spdk_bdev *, struct bdev_channel *)
{
    return 0;
}

void malloc_channel_destroy(struct spdk_bdev *, struct bdev_channel *) {}

void malloc_destruct(struct spdk_bdev *bdev)
{
    auto *disk = static_cast<malloc_disk *>(bdev->module_ctx);
    if (disk != nullptr) {
        free(disk->data);
        delete disk;
    }
}

const bdev_module_ops k_malloc_ops = {
    "malloc", malloc_channel_create, malloc_channel_destroy, malloc_submit, nullptr,
    nullptr,  malloc_destruct,
};

} // namespace

void bdev_problem_set(bdev_problem *problem, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsnprintf(problem->text, sizeof(problem->text), format, ap);
    va_end(ap);
}

bool bdev_block_size_valid(uint64_t block_size)
{
    return block_size >= 512 && block_size <= 65536 && (block_size & (block_size - 1)) == 0;
}

int bdev_malloc_create(const char *name, uint64_t num_blocks, uint64_t block_size,
                       bdev_problem *problem)
{
    if (!bdev_block_size_valid(block_size)) {
        bdev_problem_set(problem, "block_size %lu is not a power of two from 512 to 65536",
                         (unsigned long)block_size);
        return -EINVAL;
    }
    if (num_blocks == 0 || num_blocks > SIZE_MAX / block_size) {
        bdev_problem_set(problem, "num_blocks %lu is out of range", (unsigned long)num_blocks);
        return -EINVAL;
    }
    auto *disk = new (std::nothrow) malloc_disk{};
    auto *bdev = new (std::nothrow) spdk_bdev{};
    if (disk == nullptr || bdev == nullptr) {
        delete disk;
        delete bdev;
        bdev_problem_set(problem, "out of memory");
        return -ENOMEM;
    }
    /* calloc of a large size maps zero pages lazily, so an idle RAM disk costs little. */
    disk->data = static_cast<uint8_t *>(calloc(num_blocks, block_size));
    if (disk->data == nullptr) {
        bdev_problem_set(problem, "cannot allocate %lu bytes",
                         (unsigned long)(num_blocks * block_size));
        delete disk;
        delete bdev;
        return -ENOMEM;
    }
    bdev->name = name;
    bdev->block_size = static_cast<uint32_t>(block_size);
    bdev->num_blocks = num_blocks;
    bdev->ops = &k_malloc_ops;
    bdev->module_name = "malloc";
    bdev->module_ctx = disk;
    bdev->from_config = true;
    int rc = bdev_register(bdev);
    if (rc != 0) {
        bdev_problem_set(
            problem, rc == -EEXIST ? "a bdev named %s exists already" : "cannot register bdev %s",
            name);
        malloc_destruct(bdev);
        delete bdev;
    }
    return rc;
}
