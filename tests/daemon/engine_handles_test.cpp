/* The handle table, the reference-count rule of its lookup, fill_handle and the engine's
 * plain answers (push_err_resp, push_ok_resp). No engine is started: the table and the
 * answers need only the engine's mutex and the completion queue. */
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "daemon/engine_handles_alloc.h"
#include "daemon/ipc_cq.h"
#include "daemon/spdk_engine.h"
#include "proto/ipc_proto.h"

namespace
{

class HandleTable : public testing::Test
{
  protected:
    void SetUp() override
    {
        pthread_mutex_init(&g_engine.cache_mu, nullptr);
        g_cq = CQ_Create();
        ASSERT_NE(g_cq, nullptr);
    }

    void TearDown() override
    {
        g_handle_table_alloc = malloc;
        for (auto *h : handles_) {
            engine_cache_remove(reinterpret_cast<tarn_handle_id_t>(h));
            delete h;
        }
        EXPECT_EQ(g_engine.handle_cache, nullptr);
        CQ_Destroy(g_cq);
        g_cq = nullptr;
    }

    /* A handle with `refs` references, not yet in the table; freed by TearDown. */
    tarn_blob_handle *make_handle(uint32_t refs = 1)
    {
        auto *h = new tarn_blob_handle();
        h->ref_count.store(refs);
        handles_.push_back(h);
        return h;
    }

    tarn_blob_handle *insert_handle(uint32_t refs = 1)
    {
        tarn_blob_handle *h = make_handle(refs);
        tarn_handle_id_t id = 0;
        EXPECT_EQ(engine_cache_insert(h, &id), 0);
        EXPECT_EQ(id, reinterpret_cast<tarn_handle_id_t>(h));
        return h;
    }

    static tarn_req *make_req(uint32_t opcode, uint64_t handle_id)
    {
        auto *req = static_cast<tarn_req *>(calloc(1, sizeof(tarn_req)));
        req->opcode = opcode;
        req->handle_id = handle_id;
        req->conn = reinterpret_cast<tarn_conn *>(0x1234);
        return req;
    }

    /* Pops the one queued response; fails when there is none or more than one. */
    static tarn_resp *pop_only()
    {
        tarn_resp *resp = CQ_Pop(g_cq);
        EXPECT_NE(resp, nullptr);
        EXPECT_EQ(CQ_Pop(g_cq), nullptr);
        return resp;
    }

    std::vector<tarn_blob_handle *> handles_;
};

TEST_F(HandleTable, InsertAndRemoveTakeTheTableFromEmptyToEmpty)
{
    EXPECT_TRUE(engine_handle_cache_empty());
    EXPECT_EQ(engine_cache_lookup(12345), nullptr);

    tarn_blob_handle *h = insert_handle();
    const auto id = reinterpret_cast<tarn_handle_id_t>(h);
    EXPECT_NE(g_engine.handle_cache, nullptr);
    EXPECT_FALSE(engine_handle_cache_empty());
    EXPECT_EQ(engine_cache_lookup(id), h);
    EXPECT_EQ(engine_cache_lookup(0), nullptr);

    engine_cache_remove(id);
    EXPECT_EQ(g_engine.handle_cache, nullptr);
    EXPECT_TRUE(engine_handle_cache_empty());
    EXPECT_EQ(engine_cache_lookup(id), nullptr);

    /* Removing what is not there changes nothing. */
    engine_cache_remove(id);
    engine_cache_remove(0);
    EXPECT_TRUE(engine_handle_cache_empty());
}

TEST_F(HandleTable, HandlesAreIndependentAndManyFit)
{
    tarn_blob_handle *a = insert_handle();
    tarn_blob_handle *b = insert_handle();
    EXPECT_NE(reinterpret_cast<tarn_handle_id_t>(a), reinterpret_cast<tarn_handle_id_t>(b));
    engine_cache_remove(reinterpret_cast<tarn_handle_id_t>(a));
    EXPECT_EQ(engine_cache_lookup(reinterpret_cast<tarn_handle_id_t>(a)), nullptr);
    EXPECT_EQ(engine_cache_lookup(reinterpret_cast<tarn_handle_id_t>(b)), b);

    /* Enough entries to make the table grow its buckets several times. */
    std::vector<tarn_blob_handle *> many;
    for (int i = 0; i < 2000; i++) {
        many.push_back(insert_handle());
    }
    for (auto *h : many) {
        ASSERT_EQ(engine_cache_lookup(reinterpret_cast<tarn_handle_id_t>(h)), h);
    }
    EXPECT_EQ(HASH_COUNT(g_engine.handle_cache), 2001u);
}

TEST_F(HandleTable, HandleWithoutReferencesIsNeverHandedOut)
{
    tarn_blob_handle *h = insert_handle(2);
    const auto id = reinterpret_cast<tarn_handle_id_t>(h);
    EXPECT_EQ(engine_cache_lookup(id), h);
    h->ref_count.store(0);
    EXPECT_EQ(engine_cache_lookup(id), nullptr);
    /* Still in the table: it keeps the table non-empty. */
    EXPECT_FALSE(engine_handle_cache_empty());

    /* A delta of 2^32 - 1 on a count of 3 wraps to 2: still live. */
    h->ref_count.store(3);
    h->ref_count.fetch_add(4294967295u);
    EXPECT_EQ(h->ref_count.load(), 2u);
    EXPECT_EQ(engine_cache_lookup(id), h);
}

void *fail_alloc(size_t)
{
    return nullptr;
}

/* Fails only allocations of at least this size: uthash's table header and bucket arrays are
 * larger than an entry. */
size_t g_fail_from_bytes;
void *fail_large_alloc(size_t size)
{
    return size >= g_fail_from_bytes ? nullptr : malloc(size);
}

/* Lookups run without the mutex while another thread inserts, removes and frees handles (as the
 * metadata thread does), and the index grows and shrinks under them: a live handle is always
 * found, a removed one never, and no lookup reads a freed handle (caught by the sanitizers). */
TEST_F(HandleTable, LookupsDuringInsertsAndRemovesSeeOnlyLiveHandles)
{
    std::vector<tarn_blob_handle *> stable;
    for (int i = 0; i < 8; i++) {
        stable.push_back(insert_handle());
    }
    std::atomic<bool> done{false};
    std::atomic<uint64_t> last_removed{0};
    std::thread churn([&] {
        for (int round = 0; round < 300; round++) {
            std::vector<tarn_blob_handle *> batch;
            for (int i = 0; i < 1 + round % 100; i++) {
                auto *h = new tarn_blob_handle();
                h->ref_count.store(1);
                tarn_handle_id_t id = 0;
                ASSERT_EQ(engine_cache_insert(h, &id), 0);
                batch.push_back(h);
            }
            for (auto *h : batch) {
                const auto id = reinterpret_cast<tarn_handle_id_t>(h);
                engine_cache_remove(id);
                delete h;
                last_removed.store(id);
            }
        }
        done.store(true);
    });
    uint64_t misses = 0;
    while (!done.load()) {
        for (auto *h : stable) {
            misses += engine_cache_lookup(reinterpret_cast<tarn_handle_id_t>(h)) != h;
        }
        /* Usually freed already; when the allocator has placed a new handle there, the
         * lookup may only return that live handle. */
        const uint64_t gone = last_removed.load();
        tarn_blob_handle *found = engine_cache_lookup(gone);
        EXPECT_TRUE(found == nullptr || reinterpret_cast<uint64_t>(found) == gone);
    }
    churn.join();
    EXPECT_EQ(misses, 0u);
}

TEST_F(HandleTable, FailedAllocationsLeaveTheTableAsItWas)
{
    tarn_blob_handle *h = make_handle();
    tarn_handle_id_t id = 42;

    /* No entry. */
    g_handle_table_alloc = fail_alloc;
    EXPECT_EQ(engine_cache_insert(h, &id), -ENOMEM);
    EXPECT_EQ(id, 42u);
    EXPECT_TRUE(engine_handle_cache_empty());

    /* An entry but no table storage for the first insertion: no exit, -ENOMEM. */
    g_fail_from_bytes = sizeof(tarn_blob_cache_entry) + 1;
    g_handle_table_alloc = fail_large_alloc;
    EXPECT_EQ(engine_cache_insert(h, &id), -ENOMEM);
    EXPECT_EQ(id, 42u);
    EXPECT_TRUE(engine_handle_cache_empty());
    EXPECT_EQ(engine_cache_lookup(reinterpret_cast<tarn_handle_id_t>(h)), nullptr);

    g_handle_table_alloc = malloc;
    EXPECT_EQ(engine_cache_insert(h, &id), 0);
    EXPECT_EQ(engine_cache_lookup(id), h);
}

TEST_F(HandleTable, FailedBucketGrowthRefusesOnlyTheInsertionThatNeededIt)
{
    /* Bucket arrays of 64 buckets and more cannot be had: the table stays at its first size
     * and refuses the insertion that would make it grow. */
    g_fail_from_bytes = 64 * sizeof(UT_hash_bucket);
    g_handle_table_alloc = fail_large_alloc;
    std::vector<tarn_blob_handle *> inserted;
    tarn_blob_handle *refused = nullptr;
    for (int i = 0; i < 5000 && refused == nullptr; i++) {
        tarn_blob_handle *h = make_handle();
        tarn_handle_id_t id = 0;
        const int rc = engine_cache_insert(h, &id);
        if (rc == 0) {
            inserted.push_back(h);
        } else {
            ASSERT_EQ(rc, -ENOMEM);
            refused = h;
        }
    }
    ASSERT_NE(refused, nullptr) << "the table never needed to grow";
    EXPECT_EQ(engine_cache_lookup(reinterpret_cast<tarn_handle_id_t>(refused)), nullptr);
    EXPECT_EQ(HASH_COUNT(g_engine.handle_cache), inserted.size());
    for (auto *h : inserted) {
        ASSERT_EQ(engine_cache_lookup(reinterpret_cast<tarn_handle_id_t>(h)), h);
    }
    g_handle_table_alloc = malloc;
    tarn_handle_id_t id = 0;
    EXPECT_EQ(engine_cache_insert(refused, &id), 0);
    EXPECT_EQ(engine_cache_lookup(id), refused);
}

TEST_F(HandleTable, FillHandleResolvesLiveHandlesOnly)
{
    tarn_blob_handle *h = insert_handle();
    tarn_req *req = make_req(TARN_OP_READ, reinterpret_cast<tarn_handle_id_t>(h));
    EXPECT_EQ(fill_handle(req, "tarn_read"), 0);
    EXPECT_EQ(req->handle, h);
    EXPECT_EQ(CQ_Pop(g_cq), nullptr);
    free(req);
}

TEST_F(HandleTable, FillHandleAnswersUnknownIdsBadfWithTheLogLine)
{
    struct miss_case {
        uint32_t opcode;
        const char *op;
        uint64_t id;
    };
    tarn_blob_handle *closing = insert_handle();
    closing->ref_count.store(0);
    const miss_case cases[] = {
        {TARN_OP_READ, "tarn_read", 0},
        {TARN_OP_WRITE, "tarn_write", 987654321},
        {TARN_OP_CLOSE, "tarn_close", reinterpret_cast<tarn_handle_id_t>(closing)},
        {TARN_OP_ADD_REF, "tarn_add_ref", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.op);
        tarn_req *req = make_req(c.opcode, c.id);
        /* The destination of a READ is freed with the request (checked under ASan). */
        req->data = static_cast<uint8_t *>(malloc(16));
        testing::internal::CaptureStderr();
        EXPECT_EQ(fill_handle(req, c.op), -EBADF);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(std::string(c.op) + ": invalid handle_id=" + std::to_string(c.id)),
                  std::string::npos)
            << log;
        tarn_resp *resp = pop_only();
        ASSERT_NE(resp, nullptr);
        EXPECT_EQ(resp->opcode, c.opcode);
        EXPECT_EQ(resp->status, -EBADF);
        EXPECT_EQ(resp->conn, reinterpret_cast<tarn_conn *>(0x1234));
        free(resp);
    }
}

TEST_F(HandleTable, BadfAnswerToReadIsTheBareTwelveByteHeader)
{
    tarn_req *req = make_req(TARN_OP_READ, 77);
    req->data = static_cast<uint8_t *>(malloc(8));
    testing::internal::CaptureStderr();
    EXPECT_EQ(fill_handle(req, "tarn_read"), -EBADF);
    testing::internal::GetCapturedStderr();
    tarn_resp *resp = pop_only();
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->data, nullptr);
    EXPECT_EQ(resp->length, 0u);
    uint8_t wire[64];
    ASSERT_EQ(tarn_serialize_resp(resp, wire, sizeof(wire)), 12u);
    const uint8_t expected[12] = {0x03, 0, 0, 0, 0xF7, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(wire, expected, sizeof(expected)), 0);
    free(resp);
}

TEST_F(HandleTable, PlainAnswersCarryOpcodeStatusConnAndFreeTheRequest)
{
    tarn_req *batch = make_req(TARN_OP_ADD_REF_BATCH, 0);
    batch->add_ref_count = 2;
    batch->add_ref_items = static_cast<tarn_add_ref_item *>(calloc(2, sizeof(tarn_add_ref_item)));
    push_ok_resp(batch);
    tarn_resp *ok = pop_only();
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->opcode, static_cast<uint32_t>(TARN_OP_ADD_REF_BATCH));
    EXPECT_EQ(ok->status, 0);
    EXPECT_EQ(ok->conn, reinterpret_cast<tarn_conn *>(0x1234));
    EXPECT_EQ(ok->blob_id | ok->handle_id | ok->size | ok->length | ok->bytes_written, 0u);
    free(ok);

    tarn_req *write = make_req(TARN_OP_WRITE, 5);
    write->data = static_cast<uint8_t *>(malloc(100));
    write->length = 100;
    push_err_resp(write, -ENOSPC);
    tarn_resp *err = pop_only();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->opcode, static_cast<uint32_t>(TARN_OP_WRITE));
    EXPECT_EQ(err->status, -ENOSPC);
    EXPECT_EQ(err->bytes_written, 0u);
    EXPECT_EQ(err->data, nullptr);
    free(err);
}

} // namespace
