/* RESET_BLOBSTORE through dispatch: its refusals, the gate it closes while it runs, and the
 * store it leaves behind (usable by every I/O thread). */
#include "engine_ops_fixture.h"

#include <atomic>
#include <cerrno>
#include <thread>

#include "daemon/spdk_engine.h"
#include "spdk/thread.h"

namespace
{

TEST_P(engine_ops_kind_test, ResetRefusedWhileAHandleIsOpenThenDone)
{
    const made_handle h = create_blob(mib);
    ASSERT_EQ(h.status, 0);
    ASSERT_EQ(write_bytes(h.handle_id, 0, byte_pattern(1, 0, 4096)), 0);
    EXPECT_EQ(reset_store(), -EBUSY);
    EXPECT_EQ(read_bytes(h.handle_id, 0, 1).status, 0) << "a refused reset changes nothing";
    ASSERT_EQ(close_handle(h.handle_id), 0);
    ASSERT_EQ(reset_store(), 0);

    EXPECT_EQ(open_blob(h.blob_id).status, -ENOENT) << "no blob of the old store is left";
    /* The new store serves at once, on every I/O thread (each has a channel of it). */
    const made_handle fresh = create_blob(2 * mib);
    ASSERT_EQ(fresh.status, 0);
    for (int i = 0; i < 2 * g_engine.io_thread_count; ++i) {
        const std::vector<uint8_t> bytes = byte_pattern(20 + i, 0, 5000);
        ASSERT_EQ(write_bytes(fresh.handle_id, static_cast<uint64_t>(i) * 8192, bytes), 0);
        const read_result got = read_bytes(fresh.handle_id, static_cast<uint64_t>(i) * 8192, 5000);
        ASSERT_EQ(got.status, 0);
        EXPECT_TRUE(got.bytes == bytes);
    }
    ASSERT_EQ(close_handle(fresh.handle_id), 0);
    EXPECT_EQ(reset_store(), 0) << "a second reset works as well";
}

TEST_F(engine_ops_test, ResetRefusesEverythingElseWhileItRuns)
{
    ASSERT_EQ(submit(new_req(TARN_OP_RESET_BLOBSTORE)), 0);
    /* Answered at dispatch: the second reset by the reset, the rest by the gate. */
    EXPECT_EQ(submit(new_req(TARN_OP_RESET_BLOBSTORE)), -EALREADY);
    tarn_req *zero_delta = handle_req(TARN_OP_ADD_REF, 0x77);
    EXPECT_EQ(submit(zero_delta), -EBUSY);
    EXPECT_EQ(submit(read_req(0x77, 0, 8)), -EBUSY);
    EXPECT_EQ(submit(handle_req(TARN_OP_CLOSE, 0x77)), -EBUSY);
    EXPECT_EQ(submit(new_req(TARN_OP_CREATE)), -EBUSY);
    int answers_seen = 0;
    int reset_status = 1;
    while (reset_status == 1) {
        resp_ptr resp = next_resp();
        ASSERT_NE(resp, nullptr);
        ++answers_seen;
        if (resp->opcode == TARN_OP_RESET_BLOBSTORE && resp->status != -EALREADY) {
            reset_status = resp->status;
        }
    }
    EXPECT_EQ(reset_status, 0);
    EXPECT_EQ(answers_seen, 6);
    EXPECT_EQ(create_blob(mib).status, 0) << "requests are taken again after the answer";
}

/* Holds the metadata thread in one message until released, so that the chains posted after it
 * are still under way whatever the speed of the store. */
struct md_thread_gate {
    std::atomic<bool> open{false};

    static void hold(void *arg)
    {
        auto *gate = static_cast<md_thread_gate *>(arg);
        while (!gate->open.load(std::memory_order_acquire)) {
            std::this_thread::yield();
        }
    }
    int close() { return spdk_thread_send_msg(get_md_thread()->thread, hold, this); }
    void release() { open.store(true, std::memory_order_release); }
};

/* A CREATE or DELETE still in its chain keeps the store in use: the reset is refused. */
TEST_F(engine_ops_test, ResetRefusedWhileACreateOrDeleteIsUnderWay)
{
    md_thread_gate create_gate;
    ASSERT_EQ(create_gate.close(), 0);
    tarn_req *create = new_req(TARN_OP_CREATE);
    create->size_hint = mib;
    ASSERT_EQ(submit(create), 0);
    EXPECT_EQ(submit(new_req(TARN_OP_RESET_BLOBSTORE)), -EBUSY);
    create_gate.release();
    resp_ptr first = next_resp();
    resp_ptr second = next_resp();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    const tarn_resp *created = first->opcode == TARN_OP_CREATE ? first.get() : second.get();
    ASSERT_EQ(created->status, 0);
    ASSERT_EQ(close_handle(created->handle_id), 0);

    md_thread_gate delete_gate;
    ASSERT_EQ(delete_gate.close(), 0);
    tarn_req *del = new_req(TARN_OP_DELETE);
    del->blob_id = created->blob_id;
    ASSERT_EQ(submit(del), 0);
    EXPECT_EQ(submit(new_req(TARN_OP_RESET_BLOBSTORE)), -EBUSY);
    delete_gate.release();
    for (int i = 0; i < 2; ++i) {
        resp_ptr resp = next_resp();
        ASSERT_NE(resp, nullptr);
        if (resp->opcode == TARN_OP_DELETE) {
            EXPECT_EQ(resp->status, 0);
        }
    }
    /* Once the chains have answered, nothing holds the store. */
    EXPECT_EQ(reset_store(), 0);
}

TEST_F(engine_ops_test, ResetAfterAFailedCreateIsAccepted)
{
    EXPECT_EQ(create_blob(UINT64_MAX).status, -ENOSPC);
    EXPECT_EQ(reset_store(), 0);
}

/* Runs `fn` on the metadata thread, where the store pointer lives, and waits for it. */
void on_md_thread(void (*fn)(void *), void *arg)
{
    struct call {
        void (*fn)(void *);
        void *arg;
        std::atomic<bool> done{false};
    } c{fn, arg};
    ASSERT_EQ(spdk_thread_send_msg(
                  get_md_thread()->thread,
                  [](void *p) {
                      auto *c = static_cast<call *>(p);
                      c->fn(c->arg);
                      c->done.store(true);
                  },
                  &c),
              0);
    while (!c.done.load()) {
        std::this_thread::yield();
    }
}

/* The state a reset whose initialisation failed leaves behind: no store. Every request that
 * needs one is answered -EIO, and none reaches the blobstore. */
TEST_F(engine_ops_test, WithoutAStoreMetadataRequestsAreEio)
{
    const made_handle kept = create_blob(mib);
    ASSERT_EQ(kept.status, 0);
    ASSERT_EQ(close_handle(kept.handle_id), 0);
    struct spdk_blob_store *saved = nullptr;
    on_md_thread(
        [](void *p) {
            *static_cast<spdk_blob_store **>(p) = g_engine.bs;
            g_engine.bs = nullptr;
        },
        &saved);
    EXPECT_EQ(create_blob(mib).status, -EIO);
    EXPECT_EQ(open_blob(kept.blob_id).status, -EIO);
    EXPECT_EQ(delete_blob(kept.blob_id), -EIO);
    EXPECT_EQ(reset_store(), -EIO);
    EXPECT_EQ(read_bytes(kept.handle_id, 0, 1).status, -EBADF);
    on_md_thread([](void *p) { g_engine.bs = static_cast<spdk_blob_store *>(p); }, saved);
    EXPECT_EQ(open_blob(kept.blob_id).status, 0) << "nothing was touched meanwhile";
}

INSTANTIATE_TEST_SUITE_P(bdevs, engine_ops_kind_test,
                         ::testing::Values(bdev_kind::ram, bdev_kind::file), bdev_kind_name);

} // namespace
