/* Slots hold handle pointers (the pointer is the key), null for never used and a tombstone
 * for removed. The writer publishes a handle with a release store, so a lookup that finds it
 * also sees the handle's fields. A removal or a rebuild takes a slot or the old array away
 * and then waits for `g_readers` to drain: a lookup holds it from before it loads the array
 * until after it has read the handle's count. Lookups are a few loads each, so the wait is
 * short, and only the metadata thread waits. */
#include "daemon/engine_handle_index.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <sched.h>

#include "daemon/engine_handles_alloc.h"
#include "daemon/spdk_engine.h"

namespace
{

struct handle_index {
    size_t mask;       /* capacity - 1, a power of 2 minus 1 */
    size_t live;       /* indexed handles; writer only */
    size_t tombstones; /* removed slots not yet reclaimed; writer only */
    std::atomic<struct tarn_blob_handle *> slots[1];
};

constexpr size_t index_min_capacity = 64;

struct tarn_blob_handle *const removed_slot = reinterpret_cast<struct tarn_blob_handle *>(1);

alignas(64) std::atomic<struct handle_index *> g_index{nullptr};
alignas(64) std::atomic<uint32_t> g_readers{0};

size_t home_slot(uint64_t handle_id, size_t mask)
{
    /* Handle records are aligned, so the low bits carry nothing: mix them all in. */
    return static_cast<size_t>((handle_id * 0x9E3779B97F4A7C15ULL) >> 32) & mask;
}

void wait_for_readers()
{
    while (g_readers.load(std::memory_order_seq_cst) != 0) {
        sched_yield();
    }
}

struct handle_index *index_alloc(size_t capacity)
{
    const size_t bytes =
        offsetof(handle_index, slots) + capacity * sizeof(std::atomic<struct tarn_blob_handle *>);
    void *mem = g_handle_table_alloc(bytes);
    if (mem == nullptr) {
        return nullptr;
    }
    auto *index = new (mem) handle_index;
    index->mask = capacity - 1;
    index->live = 0;
    index->tombstones = 0;
    for (size_t i = 0; i < capacity; ++i) {
        new (&index->slots[i]) std::atomic<struct tarn_blob_handle *>(nullptr);
    }
    return index;
}

/* Writer: puts a handle into the first free or removed slot of its probe sequence. */
void index_put(struct handle_index *index, struct tarn_blob_handle *handle)
{
    size_t i = home_slot(reinterpret_cast<uint64_t>(handle), index->mask);
    for (;; i = (i + 1) & index->mask) {
        struct tarn_blob_handle *cur = index->slots[i].load(std::memory_order_relaxed);
        if (cur == nullptr || cur == removed_slot) {
            if (cur == removed_slot) {
                --index->tombstones;
            }
            index->slots[i].store(handle, std::memory_order_release);
            ++index->live;
            return;
        }
    }
}

/* Writer: a fresh array with room for one more handle at most half full, holding the live
 * handles of `old`; published, then `old` is freed once no lookup can read it. */
int index_rebuild(struct handle_index *old)
{
    const size_t live = old != nullptr ? old->live : 0;
    size_t capacity = index_min_capacity;
    while (capacity < 4 * (live + 1)) {
        capacity *= 2;
    }
    struct handle_index *fresh = index_alloc(capacity);
    if (fresh == nullptr) {
        return -ENOMEM;
    }
    if (old != nullptr) {
        for (size_t i = 0; i <= old->mask; ++i) {
            struct tarn_blob_handle *h = old->slots[i].load(std::memory_order_relaxed);
            if (h != nullptr && h != removed_slot) {
                index_put(fresh, h);
            }
        }
    }
    g_index.store(fresh, std::memory_order_seq_cst);
    if (old != nullptr) {
        wait_for_readers();
        free(old);
    }
    return 0;
}

} // namespace

int handle_index_add(struct tarn_blob_handle *handle)
{
    struct handle_index *index = g_index.load(std::memory_order_relaxed);
    if (index == nullptr || 2 * (index->live + index->tombstones + 1) > index->mask + 1) {
        const int rc = index_rebuild(index);
        if (rc != 0) {
            return rc;
        }
        index = g_index.load(std::memory_order_relaxed);
    }
    index_put(index, handle);
    return 0;
}

void handle_index_remove(uint64_t handle_id)
{
    struct handle_index *index = g_index.load(std::memory_order_relaxed);
    if (index == nullptr) {
        return;
    }
    size_t i = home_slot(handle_id, index->mask);
    for (;; i = (i + 1) & index->mask) {
        struct tarn_blob_handle *cur = index->slots[i].load(std::memory_order_relaxed);
        if (cur == nullptr) {
            return;
        }
        if (reinterpret_cast<uint64_t>(cur) == handle_id) {
            index->slots[i].store(removed_slot, std::memory_order_seq_cst);
            --index->live;
            ++index->tombstones;
            break;
        }
    }
    wait_for_readers();
}

struct tarn_blob_handle *handle_index_find(uint64_t handle_id)
{
    g_readers.fetch_add(1, std::memory_order_seq_cst);
    struct tarn_blob_handle *found = nullptr;
    struct handle_index *index = g_index.load(std::memory_order_seq_cst);
    if (index != nullptr) {
        size_t i = home_slot(handle_id, index->mask);
        for (size_t probes = 0; probes <= index->mask; ++probes, i = (i + 1) & index->mask) {
            struct tarn_blob_handle *cur = index->slots[i].load(std::memory_order_acquire);
            if (cur == nullptr) {
                break;
            }
            if (reinterpret_cast<uint64_t>(cur) == handle_id) {
                /* A handle whose count reached 0 is on its way out: not handed out. */
                if (cur->ref_count.load() != 0) {
                    found = cur;
                }
                break;
            }
        }
    }
    g_readers.fetch_sub(1, std::memory_order_release);
    return found;
}
