/* Fixture of the engine-operation tests: starts the engine on a RAM bdev or on a file bdev
 * from a JSON configuration it writes, and drives it the way the intake does: decoded requests
 * into dispatch_to_worker, answers off g_cq.
 *
 * The engine is a process-wide singleton that never stops, so each test must run in a process
 * of its own (ctest runs every discovered test that way); a second start in one process is
 * skipped. */
#ifndef TARN_TESTS_DAEMON_ENGINE_OPS_FIXTURE_H
#define TARN_TESTS_DAEMON_ENGINE_OPS_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "bdev_json.h"
#include "byte_pattern.h"
#include "proto/ipc_proto.h"
#include "scratch_dir.h"

constexpr uint64_t mib = 1024 * 1024;
/* Bound of one wait for an answer; generous for sanitizer builds on a loaded machine. */
constexpr int ops_answer_timeout_ms = 20000;

enum class bdev_kind { ram, file };
void PrintTo(bdev_kind kind, std::ostream *out);

/* A response popped off g_cq; frees its data with it. */
struct resp_deleter {
    void operator()(tarn_resp *resp) const;
};
using resp_ptr = std::unique_ptr<tarn_resp, resp_deleter>;

/* Results of the synchronous helpers. */
struct made_handle {
    int status = 0;
    uint64_t blob_id = 0;
    uint64_t handle_id = 0;
    uint64_t size = 0; /* OPEN only */
};
struct read_result {
    int status = 0;
    std::vector<uint8_t> bytes;
};

/* A scratch directory with the backing file and the configuration. */
struct ops_workspace {
    scratch_dir scratch{"tarn-ops"};
    std::string config_path;
    std::string backing_path;
    ops_workspace();
    /* Writes the configuration of one bdev of `kind` with 4 KiB blocks and `bytes` in all;
     * returns its bdev name. The backing file is created only when missing. */
    std::string configure(bdev_kind kind, uint64_t bytes);
};

/* Creates g_cq and starts the engine with four threads; 0 or the start's result. */
int start_engine(const std::string &bdev_name, const std::string &config_path);

/* ---- Requests ------------------------------------------------------------------------ */

/* A zeroed request of `opcode`, as the decoder leaves it. */
tarn_req *new_req(uint32_t opcode);
tarn_req *read_req(uint64_t handle_id, uint64_t offset, uint64_t length);
tarn_req *write_req(uint64_t handle_id, uint64_t offset, const std::vector<uint8_t> &bytes,
                    uint32_t flags = 0);
tarn_req *handle_req(uint32_t opcode, uint64_t handle_id);

/* Hands a request to dispatch and returns its result. */
int submit(tarn_req *req);
/* The next answer on g_cq; null after ops_answer_timeout_ms. */
resp_ptr next_resp();
/* Whether an answer arrives within `ms` (it is consumed). */
resp_ptr resp_within(int ms);

/* Submits and waits for the one answer; its status (also for answers given at dispatch). */
int call(tarn_req *req, resp_ptr *resp_out = nullptr);

made_handle create_blob(uint64_t size_hint);
made_handle open_blob(uint64_t blob_id);
read_result read_bytes(uint64_t handle_id, uint64_t offset, uint64_t length);
int write_bytes(uint64_t handle_id, uint64_t offset, const std::vector<uint8_t> &bytes,
                uint32_t flags = 0);
int resize_blob(uint64_t handle_id, uint64_t new_size);
int sync_blob(uint64_t handle_id);
int close_handle(uint64_t handle_id);
int delete_blob(uint64_t blob_id);
int add_ref(uint64_t handle_id, uint32_t delta);
int add_ref_batch(const std::vector<tarn_add_ref_item> &items);
int reset_store();
/* The blob's size as a new OPEN reports it (the extra handle is closed again). */
uint64_t size_via_open(uint64_t blob_id);

/* Starts the engine in SetUp on a 64 MiB RAM bdev. */
class engine_ops_test : public ::testing::Test
{
  protected:
    static constexpr uint64_t store_bytes = 64 * mib;
    void SetUp() override;
    virtual bdev_kind kind() const { return bdev_kind::ram; }
    ops_workspace ws_;
};

/* The same on each bdev kind. */
class engine_ops_kind_test : public engine_ops_test, public ::testing::WithParamInterface<bdev_kind>
{
  protected:
    bdev_kind kind() const override { return GetParam(); }
};

std::string bdev_kind_name(const ::testing::TestParamInfo<bdev_kind> &info);

#endif /* TARN_TESTS_DAEMON_ENGINE_OPS_FIXTURE_H */
