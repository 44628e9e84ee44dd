/*
 * Turns plain arguments into engine requests, hands them to dispatch_to_worker and turns the
 * answers popped off g_cq into values a test can compare. The blob helpers fill in one opcode's
 * fields and go through call(), which submits and then waits. SetUp must have written the bdev
 * configuration and started the engine first. Answers are taken in arrival order, not matched to
 * their request, so a test that uses submit() itself must collect those answers before it uses a
 * helper built on call().
 */
#include "engine_ops_fixture.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

#include "daemon/ipc_cq.h"
#include "daemon/spdk_engine.h"
#include "daemon/spdk_engine_wrapper.h"

namespace
{

// Never cleared, so a second SetUp in this process sees that a start was already tried.
bool g_engine_started_here = false;

} // namespace

void resp_deleter::operator()(tarn_resp *resp) const
{
    if (resp != nullptr) {
        free(resp->data);
        free(resp);
    }
}

ops_workspace::ops_workspace()
{
    config_path = scratch.path("bdev.json");
    backing_path = scratch.path("backing.img");
}

std::string ops_workspace::configure(bdev_kind kind, uint64_t bytes)
{
    constexpr uint64_t block_bytes = 4096;
    std::string name;
    std::string entry;
    if (kind == bdev_kind::ram) {
        name = "Malloc0";
        // The RAM bdev is sized in blocks: 64 MiB gives 67108864 / 4096 = 16384. A remainder would
        // be dropped.
        entry = malloc_bdev_entry(name, bytes / block_bytes, block_bytes);
    } else {
        name = "File0";
        // A file already there keeps its content and size, whatever bytes says. A failure is only
        // recorded; the configuration is still written.
        if (access(backing_path.c_str(), F_OK) != 0 && size_file(backing_path, bytes) != 0) {
            ADD_FAILURE() << "cannot size " << backing_path;
        }
        entry = file_bdev_entry("bdev_aio_create", name, backing_path, block_bytes);
    }
    write_text_file(config_path, bdev_config(entry));
    return name;
}

int start_engine(const std::string &bdev_name, const std::string &config_path)
{
    if (g_cq == nullptr) {
        g_cq = CQ_Create();
    }
    // Set before the init, so that a failed start also makes later tests skip.
    g_engine_started_here = true;
    return tarn_engine_init(bdev_name.c_str(), config_path.c_str(), 4);
}

void engine_ops_test::SetUp()
{
    if (g_engine_started_here) {
        GTEST_SKIP() << "the engine runs once per process: run each test alone (ctest does)";
    }
    // kind() is virtual: called here it reaches the parameterised override, which a call from the
    // base constructor would not.
    const std::string name = ws_.configure(kind(), store_bytes);
    ASSERT_EQ(start_engine(name, ws_.config_path), 0);
}

void PrintTo(bdev_kind kind, std::ostream *out)
{
    *out << (kind == bdev_kind::ram ? "ram" : "file");
}

std::string bdev_kind_name(const ::testing::TestParamInfo<bdev_kind> &info)
{
    return info.param == bdev_kind::ram ? "ram" : "file";
}

/* ---- Requests ---------------------------------------------------------------------------- */

tarn_req *new_req(uint32_t opcode)
{
    // Zeroing gives a meaning to fields a caller leaves out: a RESIZE from handle_req alone asks
    // for size 0.
    auto *req = static_cast<tarn_req *>(calloc(1, sizeof(tarn_req)));
    req->opcode = opcode;
    return req;
}

tarn_req *read_req(uint64_t handle_id, uint64_t offset, uint64_t length)
{
    tarn_req *req = new_req(TARN_OP_READ);
    req->handle_id = handle_id;
    req->offset = offset;
    req->length = length;
    // malloc(0) may return null, and a READ without a destination is refused with -EINVAL, so a
    // read of 0 bytes still gets one byte.
    req->data = static_cast<uint8_t *>(malloc(length > 0 ? length : 1));
    return req;
}

tarn_req *write_req(uint64_t handle_id, uint64_t offset, const std::vector<uint8_t> &bytes,
                    uint32_t flags)
{
    tarn_req *req = new_req(TARN_OP_WRITE);
    req->handle_id = handle_id;
    req->offset = offset;
    req->length = bytes.size();
    req->write_flags = flags;
    if (!bytes.empty()) {
        req->data = static_cast<uint8_t *>(malloc(bytes.size()));
        memcpy(req->data, bytes.data(), bytes.size());
    }
    return req;
}

tarn_req *handle_req(uint32_t opcode, uint64_t handle_id)
{
    tarn_req *req = new_req(opcode);
    req->handle_id = handle_id;
    return req;
}

int submit(tarn_req *req)
{
    return dispatch_to_worker(req);
}

// Polls every 50 microseconds. The queue is tried before the clock, so even a wait of 0 ms takes
// an answer that is already there.
resp_ptr resp_within(int ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (tarn_resp *resp = CQ_Pop(g_cq)) {
            return resp_ptr(resp);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

resp_ptr next_resp()
{
    return resp_within(ops_answer_timeout_ms);
}

int call(tarn_req *req, resp_ptr *resp_out)
{
    // Kept now because the request may already be freed once submit() returns.
    const uint32_t opcode = req->opcode;
    const int rc = submit(req);
    resp_ptr resp = next_resp();
    if (resp == nullptr) {
        ADD_FAILURE() << "no answer to opcode " << opcode;
        // Positive, so it cannot be taken for success or for a negative errno. resp_out stays
        // untouched.
        return 1;
    }
    EXPECT_EQ(resp->opcode, opcode);
    // A request refused at dispatch is answered through the queue too, with the same code. After a
    // result of 0 the answer may still carry an error.
    if (rc != 0) {
        EXPECT_EQ(resp->status, rc) << "dispatch result and answer differ";
    }
    // Read before the move below empties resp.
    const int status = resp->status;
    if (resp_out != nullptr) {
        *resp_out = std::move(resp);
    }
    return status;
}

made_handle create_blob(uint64_t size_hint)
{
    tarn_req *req = new_req(TARN_OP_CREATE);
    req->size_hint = size_hint;
    resp_ptr resp;
    made_handle out;
    out.status = call(req, &resp);
    if (resp != nullptr) {
        out.blob_id = resp->blob_id;
        out.handle_id = resp->handle_id;
    }
    return out;
}

made_handle open_blob(uint64_t blob_id)
{
    tarn_req *req = new_req(TARN_OP_OPEN);
    req->blob_id = blob_id;
    resp_ptr resp;
    made_handle out;
    out.status = call(req, &resp);
    if (resp != nullptr) {
        // Taken from the argument, so it is set even when the OPEN was refused; callers go by
        // status.
        out.blob_id = blob_id;
        out.handle_id = resp->handle_id;
        out.size = resp->size;
    }
    return out;
}

read_result read_bytes(uint64_t handle_id, uint64_t offset, uint64_t length)
{
    resp_ptr resp;
    read_result out;
    out.status = call(read_req(handle_id, offset, length), &resp);
    // On a refusal bytes stays empty and only status tells why.
    if (resp != nullptr && resp->status == 0) {
        EXPECT_EQ(resp->length, length);
        out.bytes.assign(resp->data, resp->data + resp->length);
    }
    return out;
}

int write_bytes(uint64_t handle_id, uint64_t offset, const std::vector<uint8_t> &bytes,
                uint32_t flags)
{
    resp_ptr resp;
    const int status = call(write_req(handle_id, offset, bytes, flags), &resp);
    if (resp != nullptr && status == 0) {
        EXPECT_EQ(resp->bytes_written, bytes.size());
    }
    return status;
}

int resize_blob(uint64_t handle_id, uint64_t new_size)
{
    tarn_req *req = handle_req(TARN_OP_RESIZE, handle_id);
    // RESIZE carries its new size in the field CREATE uses for its hint.
    req->size_hint = new_size;
    return call(req);
}

int sync_blob(uint64_t handle_id)
{
    return call(handle_req(TARN_OP_SYNC_MD, handle_id));
}

int close_handle(uint64_t handle_id)
{
    return call(handle_req(TARN_OP_CLOSE, handle_id));
}

int delete_blob(uint64_t blob_id)
{
    tarn_req *req = new_req(TARN_OP_DELETE);
    req->blob_id = blob_id;
    return call(req);
}

int add_ref(uint64_t handle_id, uint32_t delta)
{
    tarn_req *req = handle_req(TARN_OP_ADD_REF, handle_id);
    req->ref_delta = delta;
    return call(req);
}

int add_ref_batch(const std::vector<tarn_add_ref_item> &items)
{
    tarn_req *req = new_req(TARN_OP_ADD_REF_BATCH);
    req->add_ref_count = static_cast<uint32_t>(items.size());
    if (!items.empty()) {
        req->add_ref_items =
            static_cast<tarn_add_ref_item *>(calloc(items.size(), sizeof(tarn_add_ref_item)));
        memcpy(req->add_ref_items, items.data(), items.size() * sizeof(tarn_add_ref_item));
    }
    return call(req);
}

int reset_store()
{
    return call(new_req(TARN_OP_RESET_BLOBSTORE));
}

uint64_t size_via_open(uint64_t blob_id)
{
    const made_handle h = open_blob(blob_id);
    EXPECT_EQ(h.status, 0);
    if (h.status != 0) {
        // No blob has this size, so the caller's comparison fails as well.
        return UINT64_MAX;
    }
    EXPECT_EQ(close_handle(h.handle_id), 0);
    return h.size;
}
