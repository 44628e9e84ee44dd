/* Registry of writes in flight, for the ordering of overlapping writes (engine_write_order.h). */
#include "daemon/engine_write_order.h"

#include "common/tarn_mutex.h"

namespace
{

constexpr uint32_t bucket_count = 64;

/* The entries' prev and next links are guarded by their bucket's mu as well, and so is
 * `waiting`. */
struct write_order_bucket {
    tarn_mutex mu = TARN_MUTEX_INITIALIZER;
    struct write_order_entry *head GUARDED_BY(mu) = nullptr; /* oldest registration first */
    struct write_order_entry *tail GUARDED_BY(mu) = nullptr;
};

write_order_bucket g_write_order[bucket_count];

write_order_bucket &bucket_of(spdk_blob_id blob_id)
{
    /* Blob ids differ mostly in their low bits (a metadata page index); mix the rest in. */
    const uint64_t mixed = blob_id ^ (blob_id >> 32) ^ (blob_id >> 17);
    return g_write_order[mixed % bucket_count];
}

bool overlaps(const struct write_order_entry *a, const struct write_order_entry *b)
{
    return a->blob_id == b->blob_id && a->first_unit < b->first_unit + b->unit_count &&
           b->first_unit < a->first_unit + a->unit_count;
}

/* Whether an earlier registration holds `entry` back. */
bool blocked(const struct write_order_entry *entry, const write_order_bucket &bucket)
    REQUIRES(bucket.mu)
{
    for (const struct write_order_entry *e = bucket.head; e != entry; e = e->next) {
        if (overlaps(e, entry)) {
            return true;
        }
    }
    return false;
}

} // namespace

void write_order_register(struct write_order_entry *entry)
{
    write_order_bucket &bucket = bucket_of(entry->blob_id);
    entry->waiting = false;
    entry->next = nullptr;
    tarn_mutex_lock held(bucket.mu);
    entry->prev = bucket.tail;
    (bucket.tail != nullptr ? bucket.tail->next : bucket.head) = entry;
    bucket.tail = entry;
}

bool write_order_try_start(struct write_order_entry *entry)
{
    write_order_bucket &bucket = bucket_of(entry->blob_id);
    tarn_mutex_lock held(bucket.mu);
    const bool may_start = !blocked(entry, bucket);
    entry->waiting = !may_start;
    return may_start;
}

void write_order_finish(struct write_order_entry *entry)
{
    write_order_bucket &bucket = bucket_of(entry->blob_id);
    /* Writes that may start now; they stay registered, only their waiting ends. */
    struct write_order_entry *to_resume = nullptr;
    bucket.mu.lock();
    (entry->prev != nullptr ? entry->prev->next : bucket.head) = entry->next;
    (entry->next != nullptr ? entry->next->prev : bucket.tail) = entry->prev;
    for (struct write_order_entry *e = entry->next; e != nullptr; e = e->next) {
        if (e->waiting && overlaps(e, entry) && !blocked(e, bucket)) {
            e->waiting = false;
            e->resume_next = to_resume;
            to_resume = e;
        }
    }
    bucket.mu.unlock();
    while (to_resume != nullptr) {
        struct write_order_entry *e = to_resume;
        to_resume = e->resume_next;
        e->resume_fn(e);
    }
}
