/* Support for tests that start the engine. The engine is a process-wide singleton that never
 * stops, so every start runs in a forked child; the child's stderr (SPDK's log) is captured
 * and the child hands a text report back to the test. */
#ifndef TARN_TESTS_DAEMON_ENGINE_STARTUP_SUPPORT_H
#define TARN_TESTS_DAEMON_ENGINE_STARTUP_SUPPORT_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "spdk/blob.h"

/* A temporary directory (mkdtemp), removed with its files by the destructor. */
struct engine_test_dir {
    std::string dir;
    engine_test_dir();
    ~engine_test_dir();
    engine_test_dir(const engine_test_dir &) = delete;
    engine_test_dir &operator=(const engine_test_dir &) = delete;
    std::string path(const std::string &name) const { return dir + "/" + name; }
};

/* SPDK JSON configurations with one bdev. */
std::string ram_bdev_config(const std::string &name, uint64_t num_blocks, uint32_t block_size);
std::string file_bdev_config(const std::string &method, const std::string &name,
                             const std::string &file, uint32_t block_size);
void write_text_file(const std::string &path, const std::string &text);
std::string read_text_file(const std::string &path);
/* Creates or resizes a (sparse) file. */
void size_file(const std::string &path, uint64_t size_bytes);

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
