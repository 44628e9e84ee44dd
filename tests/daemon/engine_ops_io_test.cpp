/* Byte-range reads and writes: ranges, refusals, read-modify-write, growing writes, the
 * round-robin over I/O threads, writes that share units, and handles closed under load. */
#include "engine_ops_fixture.h"

#include <algorithm>
#include <cerrno>

#include "daemon/engine_ops.h"
#include "daemon/spdk_engine.h"

namespace
{

struct range_case {
    uint64_t offset;
    uint64_t length;
};

/* Inside a unit, across unit and cluster boundaries, whole units, the largest span. */
const range_case range_cases[] = {
    {0, 1},           {5000, 10000}, {4095, 2},   {mib - 10, 20}, {8191, 1},
    {3 * 4096, 4096}, {0, mib},      {4096, mib}, {2 * mib, 100}, {3 * mib - 1, 1},
};

TEST_P(engine_ops_kind_test, WrittenRangesReadBack)
{
    const made_handle h = create_blob(3 * mib);
    ASSERT_EQ(h.status, 0);
    uint64_t seed = 1;
    for (const range_case &r : range_cases) {
        SCOPED_TRACE(testing::Message() << r.offset << "+" << r.length);
        const std::vector<uint8_t> bytes = byte_pattern(seed++, r.offset, r.length);
        ASSERT_EQ(write_bytes(h.handle_id, r.offset, bytes), 0);
        const read_result got = read_bytes(h.handle_id, r.offset, r.length);
        ASSERT_EQ(got.status, 0);
        EXPECT_TRUE(got.bytes == bytes);
    }
}

TEST_P(engine_ops_kind_test, SmallWriteLeavesTheRestOfItsUnits)
{
    const made_handle h = create_blob(mib);
    ASSERT_EQ(h.status, 0);
    std::vector<uint8_t> expect = byte_pattern(7, 0, 3 * 4096);
    ASSERT_EQ(write_bytes(h.handle_id, 0, expect), 0);
    /* A few bytes inside unit 0, and two bytes across the boundary of units 1 and 2. */
    const std::vector<uint8_t> mid = {0xa1, 0xa2, 0xa3};
    const std::vector<uint8_t> cross = {0xb1, 0xb2};
    ASSERT_EQ(write_bytes(h.handle_id, 1000, mid), 0);
    ASSERT_EQ(write_bytes(h.handle_id, 2 * 4096 - 1, cross), 0);
    std::copy(mid.begin(), mid.end(), expect.begin() + 1000);
    std::copy(cross.begin(), cross.end(), expect.begin() + 2 * 4096 - 1);
    const read_result got = read_bytes(h.handle_id, 0, expect.size());
    ASSERT_EQ(got.status, 0);
    EXPECT_TRUE(got.bytes == expect);
}

struct refusal_case {
    const char *what;
    bool write;
    uint64_t offset;
    uint64_t length;
    uint32_t flags;
    int expect;
};

/* On a blob of 3 MiB. */
const refusal_case refusal_cases[] = {
    {"read of 0 at the end", false, 3 * mib, 0, 0, 0},
    {"read of 0 past the end", false, 3 * mib + 1, 0, 0, -ERANGE},
    {"read ending at the end", false, 3 * mib - 10, 10, 0, 0},
    {"read one past the end", false, 3 * mib - 10, 11, 0, -ERANGE},
    {"write ending at the end", true, 3 * mib - 10, 10, 0, 0},
    {"write one past the end", true, 3 * mib - 10, 11, 0, -ENOSPC},
    {"write of 0", true, 0, 0, 0, -EINVAL},
    {"read wrapping 2^64", false, UINT64_MAX, 2, 0, -EOVERFLOW},
    {"write wrapping 2^64", true, UINT64_MAX, 2, 1, -EOVERFLOW},
    {"read of 1 MiB, aligned", false, 4096, mib, 0, 0},
    {"read of 1 MiB, one byte on", false, 4097, mib, 0, -ENOSPC},
    {"write of 1 MiB, aligned", true, 4096, mib, 0, 0},
    {"write of 1 MiB, one byte on", true, 4097, mib, 0, -ENOSPC},
    {"growing write of 1 MiB, one byte on", true, 3 * mib - 4095, mib, 1, -ENOSPC},
    {"growing write over 1 MiB", true, 3 * mib, mib + 1, 1, -ENOSPC},
    {"read over 1 MiB", false, 0, mib + 1, 0, -ENOSPC},
};

TEST_F(engine_ops_test, RangeRefusals)
{
    const made_handle h = create_blob(3 * mib);
    ASSERT_EQ(h.status, 0);
    for (const refusal_case &c : refusal_cases) {
        SCOPED_TRACE(c.what);
        resp_ptr resp;
        if (c.write) {
            EXPECT_EQ(call(write_req(h.handle_id, c.offset, byte_pattern(3, 0, c.length), c.flags),
                           &resp),
                      c.expect);
        } else {
            EXPECT_EQ(call(read_req(h.handle_id, c.offset, c.length), &resp), c.expect);
            if (c.expect == 0) {
                EXPECT_EQ(resp->length, c.length);
            }
        }
    }
    EXPECT_EQ(size_via_open(h.blob_id), 3 * mib) << "no refusal changed the size";
}

TEST_F(engine_ops_test, ReadWithoutDestinationIsInvalid)
{
    const made_handle h = create_blob(mib);
    ASSERT_EQ(h.status, 0);
    tarn_req *req = read_req(h.handle_id, 0, 16);
    free(req->data);
    req->data = nullptr;
    EXPECT_EQ(call(req), -EINVAL);
}

TEST_P(engine_ops_kind_test, GrowingWriteResizesToItsEnd)
{
    const made_handle h = create_blob(mib);
    ASSERT_EQ(h.status, 0);
    const std::vector<uint8_t> bytes = byte_pattern(9, 0, 300000);
    const uint64_t offset = 2 * mib + 4000; /* ends in the fourth cluster */
    EXPECT_EQ(write_bytes(h.handle_id, offset, bytes, 0), -ENOSPC);
    ASSERT_EQ(write_bytes(h.handle_id, offset, bytes, 1), 0);
    EXPECT_EQ(size_via_open(h.blob_id), 3 * mib);
    const read_result got = read_bytes(h.handle_id, offset, bytes.size());
    ASSERT_EQ(got.status, 0);
    EXPECT_TRUE(got.bytes == bytes);
    /* Within the size the flag changes nothing. */
    ASSERT_EQ(write_bytes(h.handle_id, 10, bytes, 1), 0);
    EXPECT_EQ(size_via_open(h.blob_id), 3 * mib);
}

TEST_F(engine_ops_test, GrowsNeverShrink)
{
    const made_handle h = create_blob(mib);
    ASSERT_EQ(h.status, 0);
    /* At once: the second grow may meet the first's resize under way (-EBUSY). */
    ASSERT_EQ(submit(write_req(h.handle_id, 5 * mib - 10, byte_pattern(1, 0, 10), 1)), 0);
    ASSERT_EQ(submit(write_req(h.handle_id, 3 * mib - 10, byte_pattern(2, 0, 10), 1)), 0);
    for (int i = 0; i < 2; ++i) {
        resp_ptr resp = next_resp();
        ASSERT_NE(resp, nullptr);
        EXPECT_TRUE(resp->status == 0 || resp->status == -EBUSY) << resp->status;
    }
    EXPECT_EQ(size_via_open(h.blob_id), 5 * mib);
    /* One after the other, the smaller end second. */
    ASSERT_EQ(write_bytes(h.handle_id, 7 * mib - 10, byte_pattern(3, 0, 10), 1), 0);
    ASSERT_EQ(write_bytes(h.handle_id, 6 * mib - 10, byte_pattern(4, 0, 10), 1), 0);
    EXPECT_EQ(size_via_open(h.blob_id), 7 * mib);
}

TEST_F(engine_ops_test, RequestsGoRoundRobinOverTheIoThreads)
{
    const made_handle h = create_blob(mib);
    ASSERT_EQ(h.status, 0);
    const int io_threads = g_engine.io_thread_count;
    ASSERT_EQ(io_threads, 3);
    auto slot_of = [](tarn_io_thread *slot) {
        return static_cast<int>(slot - g_engine.thread_pool);
    };
    int slot = slot_of(pick_io_thread());
    for (int i = 0; i < 7; ++i) {
        const int next = slot_of(pick_io_thread());
        EXPECT_EQ(next, slot % io_threads + 1);
        slot = next;
    }
    /* A READ refused -EINVAL before the pick leaves the counter alone; a READ taken on uses
     * one slot. */
    tarn_req *no_dest = read_req(h.handle_id, 0, 1);
    free(no_dest->data);
    no_dest->data = nullptr;
    ASSERT_EQ(call(no_dest), -EINVAL);
    int next = slot_of(pick_io_thread());
    EXPECT_EQ(next, slot % io_threads + 1);
    slot = next;
    ASSERT_EQ(read_bytes(h.handle_id, 0, 1).status, 0);
    next = slot_of(pick_io_thread());
    EXPECT_EQ(next, (slot + 1) % io_threads + 1);
}

/* Many one-byte writes into one unit, through two handles of one blob and so on every I/O
 * thread: each is a read-modify-write of the whole unit, and none may undo another. */
TEST_P(engine_ops_kind_test, WritesThatShareAUnitAllSurvive)
{
    const made_handle a = create_blob(mib);
    ASSERT_EQ(a.status, 0);
    const made_handle b = open_blob(a.blob_id);
    ASSERT_EQ(b.status, 0);
    constexpr int write_count = 240;
    for (int i = 0; i < write_count; ++i) {
        const uint64_t handle = i % 2 == 0 ? a.handle_id : b.handle_id;
        /* Every third write also spans into the next unit. */
        const uint64_t offset = i % 3 == 0 ? 4096 - 1 - static_cast<uint64_t>(i) / 3 : i;
        const std::vector<uint8_t> byte = {static_cast<uint8_t>(i + 1)};
        ASSERT_EQ(submit(write_req(handle, offset, byte)), 0);
    }
    for (int i = 0; i < write_count; ++i) {
        resp_ptr resp = next_resp();
        ASSERT_NE(resp, nullptr);
        ASSERT_EQ(resp->status, 0);
    }
    const read_result got = read_bytes(a.handle_id, 0, 4096);
    ASSERT_EQ(got.status, 0);
    for (int i = 0; i < write_count; ++i) {
        const uint64_t offset = i % 3 == 0 ? 4096 - 1 - static_cast<uint64_t>(i) / 3 : i;
        EXPECT_EQ(got.bytes[offset], static_cast<uint8_t>(i + 1)) << "write " << i << " lost";
    }
}

/* Overlapping writes keep their dispatch order: the later one wins. */
TEST_F(engine_ops_test, OverlappingWritesApplyInDispatchOrder)
{
    const made_handle h = create_blob(2 * mib);
    ASSERT_EQ(h.status, 0);
    constexpr int write_count = 64;
    for (int i = 0; i < write_count; ++i) {
        ASSERT_EQ(submit(write_req(h.handle_id, 1000, byte_pattern(100 + i, 0, 70000))), 0);
    }
    for (int i = 0; i < write_count; ++i) {
        resp_ptr resp = next_resp();
        ASSERT_NE(resp, nullptr);
        ASSERT_EQ(resp->status, 0);
    }
    const read_result got = read_bytes(h.handle_id, 1000, 70000);
    ASSERT_EQ(got.status, 0);
    EXPECT_TRUE(got.bytes == byte_pattern(100 + write_count - 1, 0, 70000));
}

/* The last CLOSE waits for every read and write in flight through the handle: all are
 * answered with their data, the CLOSE last, and nothing is used after it is freed. */
TEST_P(engine_ops_kind_test, LastCloseWaitsForRequestsInFlight)
{
    const made_handle h = create_blob(4 * mib);
    ASSERT_EQ(h.status, 0);
    const std::vector<uint8_t> base = byte_pattern(5, 0, 4 * mib);
    for (uint64_t off = 0; off < 4 * mib; off += mib) {
        ASSERT_EQ(write_bytes(h.handle_id, off, {base.begin() + off, base.begin() + off + mib}), 0);
    }
    /* Every eighth request a write, into the last MiB, which the reads leave alone. */
    constexpr int read_count = 96;
    for (int i = 0; i < read_count; ++i) {
        const uint64_t offset = (static_cast<uint64_t>(i) * 40961) % (3 * mib - 65536);
        if (i % 8 == 7) {
            const uint64_t at = 3 * mib + offset % (mib - 65536);
            ASSERT_EQ(submit(write_req(h.handle_id, at, byte_pattern(5, at, 65536))), 0);
        } else {
            ASSERT_EQ(submit(read_req(h.handle_id, offset, 65536)), 0);
        }
    }
    ASSERT_EQ(submit(handle_req(TARN_OP_CLOSE, h.handle_id)), 0);
    int answered = 0;
    for (; answered < read_count; ++answered) {
        resp_ptr resp = next_resp();
        ASSERT_NE(resp, nullptr);
        ASSERT_NE(resp->opcode, TARN_OP_CLOSE) << "CLOSE answered before request " << answered;
        ASSERT_EQ(resp->status, 0);
        if (resp->opcode == TARN_OP_READ) {
            ASSERT_EQ(resp->length, 65536u);
        }
    }
    resp_ptr close_resp = next_resp();
    ASSERT_NE(close_resp, nullptr);
    EXPECT_EQ(close_resp->opcode, TARN_OP_CLOSE);
    EXPECT_EQ(close_resp->status, 0);
    /* The blob is closed for good: it can be deleted, so no open was left behind. */
    EXPECT_EQ(delete_blob(h.blob_id), 0);
}

TEST_F(engine_ops_test, ReadsReturnWhatWasWrittenUnderLoad)
{
    const made_handle h = create_blob(2 * mib);
    ASSERT_EQ(h.status, 0);
    const std::vector<uint8_t> base = byte_pattern(11, 0, 2 * mib);
    ASSERT_EQ(write_bytes(h.handle_id, 0, {base.begin(), base.begin() + mib}), 0);
    ASSERT_EQ(write_bytes(h.handle_id, mib, {base.begin() + mib, base.end()}), 0);
    constexpr int read_count = 200;
    for (int i = 0; i < read_count; ++i) {
        const uint64_t offset = (static_cast<uint64_t>(i) * 7919 * 13) % (2 * mib - 9000);
        ASSERT_EQ(submit(read_req(h.handle_id, offset, 9000)), 0);
    }
    /* Answers carry no offset; check each against every offset it could be. */
    std::vector<bool> matched(read_count, false);
    for (int i = 0; i < read_count; ++i) {
        resp_ptr resp = next_resp();
        ASSERT_NE(resp, nullptr);
        ASSERT_EQ(resp->status, 0);
        bool found = false;
        for (int j = 0; j < read_count && !found; ++j) {
            const uint64_t offset = (static_cast<uint64_t>(j) * 7919 * 13) % (2 * mib - 9000);
            if (!matched[j] && std::equal(resp->data, resp->data + 9000, base.begin() + offset)) {
                matched[j] = true;
                found = true;
            }
        }
        EXPECT_TRUE(found) << "answer " << i << " matches no requested range";
    }
}

/* Reads and writes racing a shrink of their blob: each is carried out whole before the
 * shrink or refused as a range past the blob's end, never with another status. */
TEST_P(engine_ops_kind_test, RequestsRacingAShrinkAreRangeRefusals)
{
    const made_handle h = create_blob(2 * mib);
    ASSERT_EQ(h.status, 0);
    const std::vector<uint8_t> bytes = byte_pattern(21, 0, 8192);
    constexpr uint64_t write_at = mib + 4096;
    constexpr uint64_t read_at = write_at + 65536; /* apart from the write: they may run at once */
    constexpr int round_count = 40;
    int refused = 0;
    for (int round = 0; round < round_count; ++round) {
        ASSERT_EQ(resize_blob(h.handle_id, 2 * mib), 0);
        ASSERT_EQ(submit(write_req(h.handle_id, write_at, bytes)), 0);
        ASSERT_EQ(submit(read_req(h.handle_id, read_at, bytes.size())), 0);
        ASSERT_EQ(submit(handle_req(TARN_OP_RESIZE, h.handle_id)), 0); /* size_hint 0 below */
        for (int i = 0; i < 3; ++i) {
            resp_ptr resp = next_resp();
            ASSERT_NE(resp, nullptr);
            switch (resp->opcode) {
            case TARN_OP_WRITE:
                EXPECT_TRUE(resp->status == 0 || resp->status == -ENOSPC) << resp->status;
                refused += resp->status != 0;
                break;
            case TARN_OP_READ:
                EXPECT_TRUE(resp->status == 0 || resp->status == -ERANGE) << resp->status;
                break;
            default:
                EXPECT_EQ(resp->status, 0);
            }
        }
        ASSERT_EQ(size_via_open(h.blob_id), 0u);
        ASSERT_EQ(sync_blob(h.handle_id), 0); /* frees the shrunk clusters for the next round */
    }
    RecordProperty("writes_refused", refused);
}

INSTANTIATE_TEST_SUITE_P(bdevs, engine_ops_kind_test,
                         ::testing::Values(bdev_kind::ram, bdev_kind::file), bdev_kind_name);

} // namespace
