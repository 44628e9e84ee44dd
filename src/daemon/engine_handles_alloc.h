/* The handle table's allocator: every allocation of the table (entries and uthash's own
 * storage) goes through this pointer, malloc by default. Tests replace it to make allocations
 * fail; nothing else changes it. */
#ifndef TARN_DAEMON_ENGINE_HANDLES_ALLOC_H
#define TARN_DAEMON_ENGINE_HANDLES_ALLOC_H

#include <cstddef>

extern void *(*g_handle_table_alloc)(size_t size);

#endif /* TARN_DAEMON_ENGINE_HANDLES_ALLOC_H */
