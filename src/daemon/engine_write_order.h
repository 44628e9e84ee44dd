/* Ordering of writes whose I/O units overlap.
 *
 * A write is a read-modify-write of whole units. Two writes of one blob that share a unit must
 * not interleave, or the later write-back restores bytes outside its own range that the
 * earlier one had written. Every write registers its units at dispatch (main thread), in
 * dispatch order, and may start its read phase only when no write registered before it on the
 * same blob with an overlapping unit range is still registered; it stays registered until its
 * write phase has completed (or it failed). Handles, I/O threads and growing writes make no
 * difference: the order is per blob id.
 *
 * The registry is a fixed set of buckets by blob id, each guarded by its own mutex, held only
 * for list work. */
#ifndef TARN_DAEMON_ENGINE_WRITE_ORDER_H
#define TARN_DAEMON_ENGINE_WRITE_ORDER_H

#include <cstdint>

#include "spdk/blob.h"

struct write_order_entry {
    struct write_order_entry *prev; /* links in the bucket, in registration order */
    struct write_order_entry *next;
    spdk_blob_id blob_id;
    uint64_t first_unit; /* I/O units [first_unit, first_unit + unit_count) */
    uint64_t unit_count;
    bool waiting; /* try_start found it blocked; set and cleared under the bucket's mutex */
    /* Called, outside the mutex and on the thread that unblocked it, for a waiting entry
     * that may start now; it must move the write back to its own I/O thread. */
    void (*resume_fn)(struct write_order_entry *entry);
    void *owner;                           /* the write's context, for resume_fn */
    struct write_order_entry *resume_next; /* private to write_order_finish */
};

/* Main thread, in dispatch order. */
void write_order_register(struct write_order_entry *entry);

/* The write's I/O thread: true when the write may start now; false when it waits, and
 * resume_fn follows once it may. */
bool write_order_try_start(struct write_order_entry *entry);

/* Any thread: the write's units are written (or it ends without writing); unregisters it and
 * resumes the writes it was holding back. */
void write_order_finish(struct write_order_entry *entry);

#endif /* TARN_DAEMON_ENGINE_WRITE_ORDER_H */
