/* SPDK JSON configurations of the bdev subsystem for tests and benchmarks, and the small file
 * helpers that go with them. */
#ifndef TARN_TESTKIT_BDEV_JSON_H
#define TARN_TESTKIT_BDEV_JSON_H

#include <cstdint>
#include <string>

/* One entry of the bdev subsystem's config array. */
std::string malloc_bdev_entry(const std::string &name, uint64_t num_blocks, uint32_t block_size);
/* `method` is bdev_aio_create or bdev_uring_create. */
std::string file_bdev_entry(const std::string &method, const std::string &name,
                            const std::string &filename, uint32_t block_size);
/* A configuration holding only the bdev subsystem with `entries` (comma-separated objects). */
std::string bdev_config(const std::string &entries);

/* Writes `text` to `path`, replacing it; 0 or a negative errno. */
int write_text_file(const std::string &path, const std::string &text);
/* The whole file, or empty when it cannot be read. */
std::string read_text_file(const std::string &path);
/* Creates `path` when missing and sets its (sparse) size; 0 or a negative errno. */
int size_file(const std::string &path, uint64_t size_bytes);

#endif /* TARN_TESTKIT_BDEV_JSON_H */
