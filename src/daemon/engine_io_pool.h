/* Staging buffers of the I/O path: each I/O thread owns a pool of DMA buffers made when the
 * thread starts, so reads and writes through one handle run side by side and no request
 * allocates DMA memory. A request that finds no buffer of its size waits in the pool's FIFO
 * and is granted one when another request gives its buffer back.
 *
 * A pool is touched only on its own I/O thread. */
#ifndef TARN_DAEMON_ENGINE_IO_POOL_H
#define TARN_DAEMON_ENGINE_IO_POOL_H

#include <cstdint>

#include "daemon/spdk_engine.h"

/* Buffer classes per I/O thread: many small ones for the common small request, a few that
 * hold the largest span one request may touch (dma_buf_bytes). */
constexpr uint64_t staging_small_bytes = 64 * 1024;
constexpr uint32_t staging_small_count = 32;
constexpr uint32_t staging_large_count = 4;

/* One request's claim on a staging buffer; lives in the request's context. */
struct staging_claim {
    struct staging_claim *next; /* link in the pool's wait FIFO */
    uint64_t span_bytes;        /* bytes needed: at most dma_buf_bytes */
    void *buf;                  /* the granted buffer; null while waiting or after return */
    bool large;                 /* class of `buf` */
    /* Called on the pool's thread when a waiting claim is granted (`buf` set). */
    void (*granted_fn)(struct staging_claim *claim);
    void *owner; /* the request's context, for granted_fn */
};

/* Makes the pool of `slot` (on the slot's own thread, at start-up). 0 or -ENOMEM. */
int engine_io_pool_create(struct tarn_io_thread *slot);

/* Grants a buffer at once (true, `claim->buf` set) or queues the claim (false; granted_fn
 * follows). */
bool io_pool_get(struct engine_io_pool *pool, struct staging_claim *claim);

/* Gives a granted buffer back and grants it to the first waiting claim it fits. */
void io_pool_put(struct engine_io_pool *pool, struct staging_claim *claim);

#endif /* TARN_DAEMON_ENGINE_IO_POOL_H */
