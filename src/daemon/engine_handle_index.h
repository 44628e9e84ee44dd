/* The handle table's read side: an open-addressing index of the live handles that lookups
 * search without taking cache_mu, so the main thread never waits for the metadata thread's
 * inserts and removes. Writers (insert, remove) hold cache_mu; a removal returns only once no
 * lookup that may still see the removed handle is running, so the caller may then free it. */
#ifndef TARN_DAEMON_ENGINE_HANDLE_INDEX_H
#define TARN_DAEMON_ENGINE_HANDLE_INDEX_H

#include <cstdint>

struct tarn_blob_handle;

/* Holding cache_mu: adds the handle under its id (its address). -ENOMEM when the index cannot
 * grow; the index is then unchanged. */
int handle_index_add(struct tarn_blob_handle *handle);

/* Holding cache_mu: removes the id, then waits until no lookup can still see it. */
void handle_index_remove(uint64_t handle_id);

/* Any thread, no lock: the handle the id names when it is indexed and its count is above 0,
 * else null. */
struct tarn_blob_handle *handle_index_find(uint64_t handle_id);

#endif /* TARN_DAEMON_ENGINE_HANDLE_INDEX_H */
