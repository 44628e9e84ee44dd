/* Where the NVMe module looks for controllers and namespace nodes ("/sys" and "/dev");
 * tests point it at a tree of their own. Call before any attach. */
#ifndef TARN_SPDK_BDEV_NVME_PATHS_H
#define TARN_SPDK_BDEV_NVME_PATHS_H

void bdev_nvme_set_paths(const char *sysfs_root, const char *dev_root);

#endif /* TARN_SPDK_BDEV_NVME_PATHS_H */
