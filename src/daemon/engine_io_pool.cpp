/* Per-I/O-thread pools of staging buffers (see engine_io_pool.h).
 *
 * Invariant kept by get and put: while a claim waits, no large buffer is free, and while a
 * small claim waits, no small buffer is free either. A small claim takes a large buffer only
 * when no small one is free; a large claim never takes a small one. Waiting claims are granted
 * in FIFO order among those that the returned buffer fits. */
#include "daemon/engine_io_pool.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include "spdk/env.h"

struct engine_io_pool {
    void *small_free[staging_small_count];
    uint32_t small_free_count;
    void *large_free[staging_large_count];
    uint32_t large_free_count;
    struct staging_claim *wait_head; /* FIFO of claims waiting for a buffer */
    struct staging_claim *wait_tail;
    /* Set while put is granting: a put from inside a grant only returns its buffer, and the
     * outer loop grants it, so grants never nest. */
    bool granting;
};

namespace
{

bool is_small(const struct staging_claim *claim)
{
    return claim->span_bytes <= staging_small_bytes;
}

/* Takes a free buffer for `claim` if one of a fitting class is free. */
bool take_free(struct engine_io_pool *pool, struct staging_claim *claim)
{
    if (is_small(claim) && pool->small_free_count > 0) {
        claim->buf = pool->small_free[--pool->small_free_count];
        claim->large = false;
        return true;
    }
    if (pool->large_free_count > 0) {
        claim->buf = pool->large_free[--pool->large_free_count];
        claim->large = true;
        return true;
    }
    return false;
}

/* Unlinks and returns the first waiting claim that a free buffer fits, or null. */
struct staging_claim *pop_grantable(struct engine_io_pool *pool)
{
    struct staging_claim *prev = nullptr;
    for (struct staging_claim *c = pool->wait_head; c != nullptr; prev = c, c = c->next) {
        const bool fits = pool->large_free_count > 0 || (is_small(c) && pool->small_free_count > 0);
        if (!fits) {
            continue;
        }
        (prev != nullptr ? prev->next : pool->wait_head) = c->next;
        if (pool->wait_tail == c) {
            pool->wait_tail = prev;
        }
        c->next = nullptr;
        return c;
    }
    return nullptr;
}

void pool_destroy(struct engine_io_pool *pool)
{
    for (uint32_t i = 0; i < pool->small_free_count; ++i) {
        spdk_dma_free(pool->small_free[i]);
    }
    for (uint32_t i = 0; i < pool->large_free_count; ++i) {
        spdk_dma_free(pool->large_free[i]);
    }
    delete pool;
}

} // namespace

int engine_io_pool_create(struct tarn_io_thread *slot)
{
    auto *pool = new (std::nothrow) engine_io_pool();
    if (pool == nullptr) {
        return -ENOMEM;
    }
    /* Aligned for O_DIRECT whatever the I/O unit. */
    const size_t align_bytes = std::max<uint64_t>(g_engine.io_unit_size, 4096);
    for (uint32_t i = 0; i < staging_small_count; ++i) {
        void *buf = spdk_dma_malloc(staging_small_bytes, align_bytes, nullptr);
        if (buf == nullptr) {
            pool_destroy(pool);
            return -ENOMEM;
        }
        pool->small_free[pool->small_free_count++] = buf;
    }
    for (uint32_t i = 0; i < staging_large_count; ++i) {
        void *buf = spdk_dma_malloc(dma_buf_bytes, align_bytes, nullptr);
        if (buf == nullptr) {
            pool_destroy(pool);
            return -ENOMEM;
        }
        pool->large_free[pool->large_free_count++] = buf;
    }
    slot->io_pool = pool;
    return 0;
}

bool io_pool_get(struct engine_io_pool *pool, struct staging_claim *claim)
{
    claim->next = nullptr;
    claim->buf = nullptr;
    if (take_free(pool, claim)) {
        return true;
    }
    (pool->wait_tail != nullptr ? pool->wait_tail->next : pool->wait_head) = claim;
    pool->wait_tail = claim;
    return false;
}

void io_pool_put(struct engine_io_pool *pool, struct staging_claim *claim)
{
    if (claim->large) {
        pool->large_free[pool->large_free_count++] = claim->buf;
    } else {
        pool->small_free[pool->small_free_count++] = claim->buf;
    }
    claim->buf = nullptr;
    if (pool->granting) {
        return;
    }
    pool->granting = true;
    while (struct staging_claim *waiter = pop_grantable(pool)) {
        take_free(pool, waiter);
        waiter->granted_fn(waiter);
    }
    pool->granting = false;
}
