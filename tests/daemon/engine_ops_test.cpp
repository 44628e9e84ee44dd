/* Create, open, resize, sync, close, delete and the reference rules, driven through dispatch. */
#include "engine_ops_fixture.h"

#include <cerrno>

#include "daemon/spdk_engine_wrapper.h"

namespace
{

// One requested size in bytes and the size in bytes that a later OPEN must report for it, so every
// row states how the engine rounds up to whole clusters: mib + 1 needs a second cluster and
// reports 2 MiB.
struct cluster_case {
    uint64_t bytes;
    uint64_t expect_size;
};

/* Cluster counts, with the store's 1 MiB clusters. */
const cluster_case create_cases[] = {
    {0, mib}, {1, mib}, {mib, mib}, {mib + 1, 2 * mib}, {3 * mib, 3 * mib},
};

// Unlike CREATE, which gives a blob of at least one cluster, a resize to 0 really empties the
// blob. The order of the rows matters, as they are applied one after another to the same blob and
// the last one sets the size expected after the refused resize.
const cluster_case resize_cases[] = {
    {0, 0}, {1, mib}, {mib, mib}, {mib + 1, 2 * mib}, {5 * mib, 5 * mib},
};

TEST_P(engine_ops_kind_test, CreateMakesWholeClustersAndUsableHandles)
{
    // The size is checked through a second handle from OPEN, which also shows that two handles on
    // one blob get different ids. Both must be closed separately.
    for (const cluster_case &c : create_cases) {
        SCOPED_TRACE(c.bytes);
        const made_handle made = create_blob(c.bytes);
        ASSERT_EQ(made.status, 0);
        EXPECT_NE(made.handle_id, 0u);
        const made_handle opened = open_blob(made.blob_id);
        ASSERT_EQ(opened.status, 0);
        EXPECT_EQ(opened.size, c.expect_size);
        EXPECT_NE(opened.handle_id, made.handle_id);
        EXPECT_EQ(read_bytes(made.handle_id, 0, 16).status, 0);
        EXPECT_EQ(close_handle(opened.handle_id), 0);
        EXPECT_EQ(close_handle(made.handle_id), 0);
    }
}

TEST_F(engine_ops_test, CreateBeyondTheStoreIsRefusedWithoutAHandle)
{
    // UINT64_MAX checks the rounding as well as the space: adding mib - 1 to it in 64 bits wraps
    // to mib - 2, which would count as zero clusters. Twice the store size does not wrap and is
    // refused for space alone.
    EXPECT_EQ(create_blob(UINT64_MAX).status, -ENOSPC);
    EXPECT_EQ(create_blob(store_bytes * 2).status, -ENOSPC);
    EXPECT_EQ(create_blob(mib).status, 0) << "the failed creates left their space free";
}

TEST_F(engine_ops_test, OpenGivesNewHandlesAndTheLiveSize)
{
    EXPECT_EQ(open_blob(0x1234567).status, -ENOENT);
    const made_handle a = create_blob(mib);
    ASSERT_EQ(a.status, 0);
    const made_handle b = open_blob(a.blob_id);
    ASSERT_EQ(b.status, 0);
    EXPECT_NE(a.handle_id, b.handle_id);
    /* A resize through one handle, not yet persisted, shows in a later OPEN. */
    ASSERT_EQ(resize_blob(b.handle_id, 4 * mib), 0);
    EXPECT_EQ(size_via_open(a.blob_id), 4 * mib);
    /* Closing one handle leaves the other working. */
    ASSERT_EQ(close_handle(b.handle_id), 0);
    EXPECT_EQ(read_bytes(b.handle_id, 0, 1).status, -EBADF);
    EXPECT_EQ(read_bytes(a.handle_id, 0, 1).status, 0);
}

TEST_P(engine_ops_kind_test, ResizeCountsWholeClusters)
{
    const made_handle h = create_blob(2 * mib);
    ASSERT_EQ(h.status, 0);
    // Each row starts from the size the previous one left, so the blob goes from 2 MiB to 0, 1, 1,
    // 2 and 5 MiB, covering shrinking, growing and staying the same.
    for (const cluster_case &c : resize_cases) {
        SCOPED_TRACE(c.bytes);
        ASSERT_EQ(resize_blob(h.handle_id, c.bytes), 0);
        EXPECT_EQ(size_via_open(h.blob_id), c.expect_size);
        /* The same size again changes nothing. */
        ASSERT_EQ(resize_blob(h.handle_id, c.expect_size), 0);
        EXPECT_EQ(size_via_open(h.blob_id), c.expect_size);
    }
    // A refused resize must leave the blob at the 5 MiB of the last row and the handle still fit
    // for a sync.
    EXPECT_EQ(resize_blob(h.handle_id, UINT64_MAX), -ENOSPC);
    EXPECT_EQ(size_via_open(h.blob_id), resize_cases[std::size(resize_cases) - 1].expect_size);
    EXPECT_EQ(sync_blob(h.handle_id), 0);
}

TEST_F(engine_ops_test, ReferencesTakeOneCloseEach)
{
    const made_handle h = create_blob(mib);
    ASSERT_EQ(h.status, 0);
    // CREATE hands out one reference, so adding 2 makes 3. The third close below is the last that
    // succeeds, and the handle id is dead after it.
    ASSERT_EQ(add_ref(h.handle_id, 2), 0);
    EXPECT_EQ(close_handle(h.handle_id), 0);
    EXPECT_EQ(close_handle(h.handle_id), 0);
    EXPECT_EQ(read_bytes(h.handle_id, 0, 8).status, 0) << "one reference is left";
    EXPECT_EQ(close_handle(h.handle_id), 0);
    EXPECT_EQ(close_handle(h.handle_id), -EBADF);
    EXPECT_EQ(add_ref(h.handle_id, 1), -EBADF);
}

TEST_F(engine_ops_test, CloseAfterTheLastReferenceIsRefusedBeforeItsAnswer)
{
    const made_handle h = create_blob(mib);
    ASSERT_EQ(h.status, 0);
    // Submitted without waiting for the answer, so that the second CLOSE is dispatched while the
    // first may still be in progress.
    ASSERT_EQ(submit(handle_req(TARN_OP_CLOSE, h.handle_id)), 0);
    /* The blob close may still be under way: the handle is no longer handed out. */
    EXPECT_EQ(submit(handle_req(TARN_OP_CLOSE, h.handle_id)), -EBADF);
    // Both closes are answered, the refused one too, and the order of the two answers is not
    // fixed, so either status is accepted in either place.
    for (int i = 0; i < 2; ++i) {
        resp_ptr resp = next_resp();
        ASSERT_NE(resp, nullptr);
        EXPECT_EQ(resp->opcode, TARN_OP_CLOSE);
        EXPECT_TRUE(resp->status == 0 || resp->status == -EBADF) << resp->status;
    }
}

TEST_F(engine_ops_test, WrappingAddRefStrandsTheHandle)
{
    const made_handle three = create_blob(mib);
    ASSERT_EQ(three.status, 0);
    ASSERT_EQ(add_ref(three.handle_id, 2), 0);
    ASSERT_EQ(add_ref(three.handle_id, UINT32_MAX), 0); /* 3 + (2^32 - 1) = 2 */
    EXPECT_EQ(close_handle(three.handle_id), 0);
    EXPECT_EQ(close_handle(three.handle_id), 0);
    EXPECT_EQ(close_handle(three.handle_id), -EBADF);

    const made_handle one = create_blob(mib);
    ASSERT_EQ(one.status, 0);
    ASSERT_EQ(add_ref(one.handle_id, UINT32_MAX), 0); /* 1 + (2^32 - 1) = 0 */
    // The count reached 0 by addition, not by a close, so the handle is refused although its blob
    // was never closed. That open blob is what keeps DELETE and RESET_BLOBSTORE busy below.
    EXPECT_EQ(read_bytes(one.handle_id, 0, 1).status, -EBADF);
    EXPECT_EQ(close_handle(one.handle_id), -EBADF);
    EXPECT_EQ(delete_blob(one.blob_id), -EBUSY);
    EXPECT_EQ(reset_store(), -EBUSY);
}

TEST_F(engine_ops_test, DeleteNeedsEveryHandleClosed)
{
    const made_handle a = create_blob(mib);
    ASSERT_EQ(a.status, 0);
    const made_handle b = open_blob(a.blob_id);
    ASSERT_EQ(b.status, 0);
    ASSERT_EQ(close_handle(a.handle_id), 0);
    // The handle from OPEN does not depend on the one from CREATE: it still writes after that one
    // is closed, and it alone keeps the blob from being deleted.
    EXPECT_EQ(write_bytes(b.handle_id, 0, byte_pattern(1, 0, 100)), 0);
    EXPECT_EQ(delete_blob(a.blob_id), -EBUSY);
    ASSERT_EQ(close_handle(b.handle_id), 0);
    EXPECT_EQ(delete_blob(a.blob_id), 0);
    EXPECT_EQ(delete_blob(a.blob_id), -ENOENT);
    EXPECT_EQ(open_blob(a.blob_id).status, -ENOENT);
}

TEST_F(engine_ops_test, HandleIdsThatNameNoLiveHandleAreBadf)
{
    const made_handle live = create_blob(mib);
    ASSERT_EQ(live.status, 0);
    // Zero, an id close to a live one and an arbitrary value, tried while a real handle is open.
    for (uint64_t id : {uint64_t{0}, live.handle_id + 8, uint64_t{0xdeadbeef}}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(read_bytes(id, 0, 1).status, -EBADF);
        EXPECT_EQ(write_bytes(id, 0, {1}), -EBADF);
        EXPECT_EQ(resize_blob(id, mib), -EBADF);
        EXPECT_EQ(sync_blob(id), -EBADF);
        EXPECT_EQ(close_handle(id), -EBADF);
        EXPECT_EQ(add_ref(id, 1), -EBADF);
        EXPECT_EQ(add_ref(id, 0), -EINVAL) << "the delta is tested before the handle";
    }
}

TEST_F(engine_ops_test, AddRefBatchAppliesEveryGoodItem)
{
    const made_handle a = create_blob(mib);
    const made_handle b = create_blob(mib);
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(b.status, 0);
    const uint64_t missing = 0x5151;
    EXPECT_EQ(add_ref_batch({}), -EINVAL);
    // The bad item in the middle stops neither neighbour: a gains 2 and b gains 1 although the
    // batch as a whole answers -EBADF.
    EXPECT_EQ(add_ref_batch({{a.handle_id, 2}, {missing, 1}, {b.handle_id, 1}}), -EBADF);
    // With two different failures in a batch, the later one gives the status: here the zero delta
    // comes first and the missing handle last, so -EBADF. The next batch has them the other way
    // round and gives -EINVAL.
    EXPECT_EQ(add_ref_batch({{a.handle_id, 1}, {b.handle_id, 0}, {missing, 5}}), -EBADF);
    EXPECT_EQ(add_ref_batch({{missing, 5}, {b.handle_id, 0}}), -EINVAL);
    // Items naming the same handle add up, so b gains 3.
    EXPECT_EQ(add_ref_batch({{b.handle_id, 1}, {b.handle_id, 2}}), 0);
    /* a: 1 + 2 + 1 = 4 references; b: 1 + 1 + 3 = 5. */
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(close_handle(a.handle_id), 0);
    }
    EXPECT_EQ(read_bytes(a.handle_id, 0, 1).status, 0);
    ASSERT_EQ(close_handle(a.handle_id), 0);
    EXPECT_EQ(read_bytes(a.handle_id, 0, 1).status, -EBADF);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(close_handle(b.handle_id), 0);
    }
    EXPECT_EQ(close_handle(b.handle_id), -EBADF);
}

TEST_F(engine_ops_test, InvalidOpcodeIsLeftToTheCaller)
{
    // Values on both sides of the valid range: 0, one past TARN_OP_LAST, and the largest 32-bit
    // value.
    for (uint32_t opcode : {0u, TARN_OP_LAST + 1u, 0xffffffffu}) {
        tarn_req *req = new_req(opcode);
        // On -1 the request was not taken over, so the test still owns it and must free it. No
        // answer is queued for it either, which the wait at the end checks.
        EXPECT_EQ(submit(req), -1);
        free(req);
    }
    EXPECT_EQ(resp_within(100), nullptr);
}

TEST_F(engine_ops_test, SuccessAnswersCarryNoBodyFields)
{
    const made_handle h = create_blob(mib);
    ASSERT_EQ(h.status, 0);
    // SYNC_MD has nothing but a status to report, so even the handle id given in the request must
    // not come back in the answer.
    tarn_req *req = handle_req(TARN_OP_SYNC_MD, h.handle_id);
    resp_ptr resp;
    ASSERT_EQ(call(req, &resp), 0);
    EXPECT_EQ(resp->blob_id, 0u);
    EXPECT_EQ(resp->handle_id, 0u);
    EXPECT_EQ(resp->length, 0u);
    EXPECT_EQ(resp->data, nullptr);
}

// Runs the TEST_P cases above once on each kind of bdev; the TEST_F cases are not affected.
INSTANTIATE_TEST_SUITE_P(bdevs, engine_ops_kind_test,
                         ::testing::Values(bdev_kind::ram, bdev_kind::file), bdev_kind_name);

} // namespace
