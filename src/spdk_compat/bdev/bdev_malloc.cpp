/* The RAM bdev: a zeroed anonymous mapping; I/O is a copy, completed from the channel's
 * poller. */
#include "bdev_modules.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <new>

namespace
{

struct malloc_disk {
    uint8_t *data; /* num_blocks * block_size bytes, mapped anonymously */
    size_t bytes;
};

/* Pages come from the kernel at first touch, zeroed, so an idle RAM disk costs little. Huge
 * pages, where the system offers them, make that first touch (and the TLB) far cheaper for
 * writes spread over the disk. */
uint8_t *map_zeroed(size_t bytes)
{
    void *at = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED) {
        return nullptr;
    }
    (void)madvise(at, bytes, MADV_HUGEPAGE); /* advice only: without it, plain pages */
    return static_cast<uint8_t *>(at);
}

/* Pages given back to the kernel by madvise(MADV_DONTNEED). Inside a huge page that splits it:
 * the rest of it stays mapped in 4 KiB pages, and every later first write there faults one 4 KiB
 * page at a time. */
void drop_pages(uint8_t *at, uint64_t bytes)
{
    static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const uint64_t start = reinterpret_cast<uintptr_t>(at);
    const uint64_t first_page = (start + page - 1) / page * page;
    const uint64_t end_page = (start + bytes) / page * page;
    if (bytes < 16 * page || end_page <= first_page ||
        madvise(reinterpret_cast<void *>(first_page), end_page - first_page, MADV_DONTNEED) != 0) {
        memset(at, 0, bytes);
        return;
    }
    memset(at, 0, first_page - start);
    memset(reinterpret_cast<uint8_t *>(end_page), 0, start + bytes - end_page);
}

/* Makes a range read as zeros. A range of a huge page or more gives back only the huge pages it
 * covers whole and clears its ends in place, so that the pages around it (a store's metadata
 * next to its data, say) keep their huge pages; a smaller range (one cluster) gives back its
 * whole pages. */
void zero_range(uint8_t *at, uint64_t bytes)
{
    constexpr uint64_t huge_page_bytes = 2u << 20;
    const uint64_t start = reinterpret_cast<uintptr_t>(at);
    const uint64_t first_huge = (start + huge_page_bytes - 1) / huge_page_bytes * huge_page_bytes;
    const uint64_t end_huge = (start + bytes) / huge_page_bytes * huge_page_bytes;
    if (bytes < huge_page_bytes || end_huge <= first_huge) {
        drop_pages(at, bytes);
        return;
    }
    memset(at, 0, first_huge - start);
    drop_pages(reinterpret_cast<uint8_t *>(first_huge), end_huge - first_huge);
    memset(reinterpret_cast<uint8_t *>(end_huge), 0, start + bytes - end_huge);
}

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
        zero_range(at, bdev_io_bytes(io, bdev->block_size));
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
        if (disk->data != nullptr) {
            munmap(disk->data, disk->bytes);
        }
        delete disk;
    }
}

const bdev_module_ops malloc_ops = {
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
    disk->bytes = num_blocks * block_size;
    disk->data = map_zeroed(disk->bytes);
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
    bdev->ops = &malloc_ops;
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
