/* A blobstore device over a bdev. */
#ifndef SPDK_BLOB_BDEV_H
#define SPDK_BLOB_BDEV_H

#include "spdk/stdinc.h"
#include "spdk/bdev.h"

#ifdef __cplusplus
extern "C" {
#endif

struct spdk_bs_dev;

/* Opens bdev_name for reading and writing and wraps it; -ENODEV when there is no such bdev. */
int spdk_bdev_create_bs_dev_ext(const char *bdev_name, spdk_bdev_event_cb_t event_cb,
                                void *event_ctx, struct spdk_bs_dev **bs_dev);

#ifdef __cplusplus
}
#endif

#endif /* SPDK_BLOB_BDEV_H */
