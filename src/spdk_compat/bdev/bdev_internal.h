/* Block device core: the records shared by the registry, the I/O path and the modules.
 * Not part of the public surface; only files under src/spdk_compat/bdev include it. */
#ifndef TARN_SPDK_BDEV_INTERNAL_H
#define TARN_SPDK_BDEV_INTERNAL_H

#include "spdk/bdev.h"
#include "spdk/thread.h"

#include <libaio.h>

#include <atomic>
#include <cstdint>
#include <string>

struct bdev_channel;

/* What a module provides. Every hook runs on the thread named in its comment. */
struct bdev_module_ops {
    const char *engine_name; /* "malloc", "io_uring", "libaio" */
    /* Channel set-up on the thread that asks for the channel; 0 or a negative errno. */
    int (*channel_create)(struct spdk_bdev *bdev, struct bdev_channel *ch);
    /* Channel tear-down on the channel's thread, once the last user has put it. */
    void (*channel_destroy)(struct spdk_bdev *bdev, struct bdev_channel *ch);
    /* Starts one I/O on the channel's thread. 0: accepted, the module completes it later
     * with bdev_io_complete; a negative errno: not started, the record goes back to the pool. */
    int (*submit)(struct bdev_channel *ch, struct spdk_bdev_io *io);
    /* Reaps finished I/O from the channel's poller; returns how many it completed. */
    int (*poll)(struct bdev_channel *ch);
    /* Hands what submit queued to the kernel, once per poll after the callbacks (null: none). */
    void (*flush_queued)(struct bdev_channel *ch);
    /* Frees the module's context once no opener and no channel remain. */
    void (*destruct)(struct spdk_bdev *bdev);
};

/* An intrusive FIFO of I/O records; used only on one channel's thread. */
struct bdev_io_queue {
    struct spdk_bdev_io *head;
    struct spdk_bdev_io *tail;
};

void bdev_io_queue_push(bdev_io_queue *q, struct spdk_bdev_io *io);
struct spdk_bdev_io *bdev_io_queue_pop(bdev_io_queue *q);

/* Module scratch kept in each I/O record, so the file backends need no allocation per I/O. */
constexpr int bdev_io_inline_iovs = 8;

struct spdk_bdev_io {
    struct bdev_channel *channel;
    enum spdk_bdev_io_type type;
    uint64_t offset_blocks;
    uint64_t num_blocks;
    struct iovec *iovs; /* caller's vector (or single_iov); stays valid until completion */
    int iovcnt;
    struct iovec single_iov;
    spdk_bdev_io_completion_cb cb;
    void *cb_arg;
    int status; /* 0, or a negative errno once completed with an error */

    /* Progress of a read or write that the kernel did in parts: bytes already moved, and
     * the vector of what remains (points into iov_scratch, heap_iovs or iovs). */
    uint64_t done_bytes;
    struct iovec *cur_iovs;
    int cur_iovcnt;
    struct iovec iov_scratch[bdev_io_inline_iovs];
    struct iovec *heap_iovs; /* only for a resubmission of a long vector; freed at the end */
    struct iocb aio_cb;      /* libaio control block of this record */

    struct spdk_bdev_io *next; /* free list or completion queue link */
};

/* Per-thread I/O channel context of one bdev (the bdev is the io_device). */
struct bdev_channel {
    struct spdk_bdev *bdev;
    struct spdk_poller *poller;
    struct spdk_bdev_io *records; /* fixed pool, bdev_channel_records entries */
    struct spdk_bdev_io *free_head;
    bdev_io_queue done; /* completed by the module, callbacks not run yet */
    uint32_t in_module; /* records the module has accepted and not completed */
    TAILQ_HEAD(, spdk_bdev_io_wait_entry) waiters; /* callers waiting for a free record */
    void *module_ch;                               /* owned by the module */
};

/* Records per channel: above the blobstore's default of 512 operations per channel. */
constexpr uint32_t bdev_channel_records = 1024;

/* An opener. Lives until it is closed and no removal event for it is still queued. */
struct spdk_bdev_desc {
    struct spdk_bdev *bdev;
    struct spdk_thread *thread; /* the opener's thread; events run there */
    spdk_bdev_event_cb_t event_cb;
    void *event_ctx;
    bool write;
    bool closed;             /* guarded by the registry mutex */
    uint32_t pending_events; /* guarded by the registry mutex */
    struct spdk_bdev_desc *next_in_bdev;
};

typedef void (*bdev_unregister_cb)(void *cb_arg, int rc);

struct spdk_bdev {
    std::string name;
    uint32_t block_size; /* bytes */
    uint64_t num_blocks;
    const bdev_module_ops *ops;
    const char *module_name; /* the configuration's module ("malloc", "aio", "uring", "nvme") */
    void *module_ctx;        /* owned by the module; freed by ops->destruct */
    bool from_config;        /* created by a configuration method; fini removes it */

    /* Guarded by the registry mutex. */
    struct spdk_bdev_desc *descs;
    bool removing;
    struct spdk_thread *unregister_thread;
    bdev_unregister_cb unregister_cb;
    void *unregister_arg;
    struct spdk_bdev *next_in_registry;
};

/* Registers a bdev made by a module; -EEXIST when the name is taken, -EINVAL on bad geometry.
 * On success the registry owns the bdev (freed with delete after ops->destruct). */
int bdev_register(struct spdk_bdev *bdev);

/* Removes a bdev: it can no longer be found or opened, every opener receives
 * SPDK_BDEV_EVENT_REMOVE on its own thread, and once all have closed and every channel is gone
 * the module's context is released and cb runs on the calling thread. */
void bdev_unregister(struct spdk_bdev *bdev, bdev_unregister_cb cb, void *cb_arg);

/* Unregisters the named bdev if its module is `module_name` (null: any module).
 * -ENODEV when there is no such bdev. */
int bdev_unregister_by_name(const char *name, const char *module_name, bdev_unregister_cb cb,
                            void *cb_arg);

/* The next bdev created by configuration, for fini (null when none remain). */
struct spdk_bdev *bdev_first_from_config(void);

/* io_device callbacks of every bdev (the bdev pointer is the io_device). */
int bdev_channel_create_cb(void *io_device, void *ctx_buf);
void bdev_channel_destroy_cb(void *io_device, void *ctx_buf);

/* Hands a finished I/O back to the core: the callback runs from the channel's poller. */
void bdev_io_complete(struct spdk_bdev_io *io, int status);

/* Runs the completion callback of one finished I/O now (module pollers use this). */
void bdev_io_finish(struct spdk_bdev_io *io, int status);

/* Bytes an I/O covers. */
inline uint64_t bdev_io_bytes(const struct spdk_bdev_io *io, uint32_t block_size)
{
    return io->num_blocks * block_size;
}

#endif /* TARN_SPDK_BDEV_INTERNAL_H */
