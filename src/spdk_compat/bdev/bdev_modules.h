/* Creation entry points of the bdev modules, called by the configuration methods.
 * Each returns 0 or a negative errno; on failure `problem` receives one line saying why. */
#ifndef TARN_SPDK_BDEV_MODULES_H
#define TARN_SPDK_BDEV_MODULES_H

#include "bdev_internal.h"

#include <cstddef>
#include <cstdint>

struct bdev_problem {
    char text[256];
};

void bdev_problem_set(bdev_problem *problem, const char *format, ...)
    __attribute__((__format__(__printf__, 2, 3)));

/* Power of two from 512 bytes to 64 KiB. */
bool bdev_block_size_valid(uint64_t block_size);

/* RAM: num_blocks * block_size bytes, zeroed. */
int bdev_malloc_create(const char *name, uint64_t num_blocks, uint64_t block_size,
                       bdev_problem *problem);

enum class file_engine { aio, uring };

/* A regular file or a block device that already exists. block_size 0: the device's logical
 * block size (512 for a file on a file system that does not say). */
int bdev_file_create(const char *name, const char *filename, uint64_t block_size,
                     file_engine engine, const char *module_name, bdev_problem *problem);

/* The kernel's namespace block devices of the NVMe controller at a PCI address. */
int bdev_nvme_attach(const char *name, const char *trtype, const char *traddr,
                     bdev_problem *problem);

/* Unregisters every namespace bdev of the controller `name`; cb runs once all are gone. */
int bdev_nvme_detach(const char *name, bdev_unregister_cb cb, void *cb_arg, bdev_problem *problem);

/* Forgets every attached controller; fini calls it once their bdevs are gone. */
void bdev_nvme_forget_all(void);

#endif /* TARN_SPDK_BDEV_MODULES_H */
