/* A helper thread of one channel of a file disk, for the calls that the kernel's AIO cannot
 * take (fallocate for unmap and write-zeroes, fdatasync where AIO refuses fdsync), so that the
 * channel's thread never waits for them. The channel's thread hands records over and reaps them
 * from its poller; the helper only makes the call and records its result, never a callback. */
#ifndef TARN_SPDK_BDEV_FILE_WORKER_H
#define TARN_SPDK_BDEV_FILE_WORKER_H

#include "file_disk.h"

struct file_worker;

/* Starts the helper thread: 0, -ENOMEM, or the error of thread creation. */
int file_worker_start(file_disk *disk, uint32_t block_size, file_worker **out);

/* Queues one unmap, write-zeroes or flush record; wakes the helper only when it sleeps. */
void file_worker_submit(file_worker *w, struct spdk_bdev_io *io);

/* Unmap and write-zeroes records handed over and not reaped yet. */
uint32_t file_worker_zeroing(const file_worker *w);

/* Finishes (runs the callbacks of) what the helper has done, in the order done; returns how
 * many. Channel thread only. */
int file_worker_reap(file_worker *w);

/* Lets the helper finish what it was given, joins it and frees it. Records it finished and
 * nobody reaped are not completed: their channel is going away. */
void file_worker_stop(file_worker *w);

#endif /* TARN_SPDK_BDEV_FILE_WORKER_H */
