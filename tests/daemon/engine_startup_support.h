/* Support for tests that start the engine. The engine is a process-wide singleton that never
 * stops, so every start runs in a forked child; the child's stderr (SPDK's log) is captured
 * and the child hands a text report back to the test. */
#ifndef TARN_TESTS_DAEMON_ENGINE_STARTUP_SUPPORT_H
#define TARN_TESTS_DAEMON_ENGINE_STARTUP_SUPPORT_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bdev_json.h"
#include "scratch_dir.h"
#include "spdk/blob.h"

/* A scratch directory; throws when it cannot be made (the forked child relies on it). */
struct engine_test_dir : scratch_dir {
    engine_test_dir();
};

struct child_result {
    int exit_code = -1; /* the child's exit status; -1 when it did not exit normally */
    std::string report; /* what the child's body returned */
    std::string log;    /* everything the child wrote to stderr */
};

/* Runs `body` in a forked child with stderr redirected to a file; the child exits with 0
 * after the body returns. */
child_result run_in_child(const std::function<std::string()> &body);

/* Number of times `needle` occurs in `haystack`. */
size_t count_occurrences(const std::string &haystack, const std::string &needle);

/* Blobstore work on the engine's metadata thread, waited for from the calling thread. Only
 * inside a child whose engine started. Each returns the blobstore's status. */
int md_create_blob(uint64_t clusters, spdk_blob_id *id_out);
int md_open_blob(spdk_blob_id id, struct spdk_blob **blob_out);
int md_close_blob(struct spdk_blob *blob);
int md_sync_blob(struct spdk_blob *blob);
/* Unit I/O through a channel of the metadata thread; `buf` must be DMA memory. */
int md_write_units(struct spdk_blob *blob, void *buf, uint64_t unit_offset, uint64_t unit_count);
int md_read_units(struct spdk_blob *blob, void *buf, uint64_t unit_offset, uint64_t unit_count);

#endif /* TARN_TESTS_DAEMON_ENGINE_STARTUP_SUPPORT_H */
