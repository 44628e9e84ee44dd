/* The table of open handles: a uthash table keyed by handle id, guarded by g_engine.cache_mu,
 * and beside it the index that lookups search without the mutex (engine_handle_index.h);
 * insert and remove change both under the mutex.
 *
 * The table's own storage (header, buckets and index) is allocated on the first insertion and
 * grows with the table; when it cannot be allocated, the insertion fails with -ENOMEM and the
 * table stays as it was (the process does not end). */
/* uthash's settings must precede its first inclusion (through spdk_engine.h): allocations
 * go through the table's allocator, and a failed allocation becomes a result of the insertion
 * instead of an exit. `table_oom` is a local of engine_cache_insert. */
#include "daemon/engine_handles_alloc.h"
#define uthash_malloc(sz) g_handle_table_alloc(sz)
#define HASH_NONFATAL_OOM 1
#define uthash_nonfatal_oom(obj) (table_oom = true)

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "daemon/engine_handle_index.h"
#include "daemon/spdk_engine.h"
#include "proto/ipc_proto.h"

void *(*g_handle_table_alloc)(size_t size) = malloc;

namespace
{

struct mutex_guard {
    explicit mutex_guard(pthread_mutex_t *mu) : mu_(mu) { pthread_mutex_lock(mu_); }
    ~mutex_guard() { pthread_mutex_unlock(mu_); }
    mutex_guard(const mutex_guard &) = delete;
    mutex_guard &operator=(const mutex_guard &) = delete;

  private:
    pthread_mutex_t *mu_;
};

} // namespace

int engine_cache_insert(struct tarn_blob_handle *handle, tarn_handle_id_t *out_id)
{
    if (handle == nullptr || out_id == nullptr) {
        return -EINVAL;
    }
    auto *entry = static_cast<struct tarn_blob_cache_entry *>(
        g_handle_table_alloc(sizeof(struct tarn_blob_cache_entry)));
    if (entry == nullptr) {
        return -ENOMEM;
    }
    memset(entry, 0, sizeof(*entry));
    entry->handle_id = reinterpret_cast<tarn_handle_id_t>(handle);
    entry->handle = handle;

    bool table_oom = false;
    {
        mutex_guard lock(&g_engine.cache_mu);
        HASH_ADD(hh, g_engine.handle_cache, handle_id, sizeof(entry->handle_id), entry);
        if (!table_oom && handle_index_add(handle) != 0) {
            HASH_DEL(g_engine.handle_cache, entry);
            table_oom = true;
        }
    }
    if (table_oom) {
        free(entry);
        return -ENOMEM;
    }
    *out_id = entry->handle_id;
    return 0;
}

struct tarn_blob_handle *engine_cache_lookup(tarn_handle_id_t handle_id)
{
    /* No mutex: the index hands out only handles with references left, and a removal waits
     * for the lookups that may still see its handle before the handle can be freed. */
    return handle_index_find(handle_id);
}

void engine_cache_remove(tarn_handle_id_t handle_id)
{
    struct tarn_blob_cache_entry *entry = nullptr;
    {
        mutex_guard lock(&g_engine.cache_mu);
        if (g_engine.handle_cache == nullptr) {
            return;
        }
        HASH_FIND(hh, g_engine.handle_cache, &handle_id, sizeof(handle_id), entry);
        if (entry == nullptr) {
            return;
        }
        /* Releases the table's storage and nulls the head when this was the last entry. */
        HASH_DEL(g_engine.handle_cache, entry);
        handle_index_remove(handle_id);
    }
    free(entry);
}

bool engine_handle_cache_empty()
{
    mutex_guard lock(&g_engine.cache_mu);
    return g_engine.handle_cache == nullptr;
}

int fill_handle(struct tarn_req *req, const char *op)
{
    struct tarn_blob_handle *handle = engine_cache_lookup(req->handle_id);
    if (handle != nullptr) {
        req->handle = handle;
        return 0;
    }
    SPDK_ERRLOG("%s: invalid handle_id=%lu\n", op, req->handle_id);
    push_err_resp(req, -EBADF);
    return -EBADF;
}
