/* Every opcode through the socket of the real daemon, and the statuses of refused requests. */
#include <cerrno>
#include <functional>

#include "e2e_fixture.h"

namespace
{

// Sends requests over a real connection and compares each answer's status, and where it matters
// its data, with the expected one. The first test follows a blob from create through shared
// handles, resize and reference counting to delete and reset, so its steps depend on the exact
// order and on the counts left by earlier ones. The second covers a write that grows the blob. The
// last runs a table of refused requests on one connection and then checks that the blob kept its
// size.
TEST_F(tarn_e2e, every_opcode_round_trips_through_the_socket)
{
    tarn_client c;
    connect(&c);

    tarn_test_blob blob = create(&c, 2 * mib);
    ASSERT_NE(0u, blob.blob_id);
    ASSERT_NE(0u, blob.handle_id);
    uint64_t size = 0;
    uint64_t second = open(&c, blob.blob_id, &size);
    EXPECT_NE(blob.handle_id, second);
    EXPECT_EQ(2 * mib, size);

    /* Written through one handle, read through the other; a zero-length read is empty. */
    std::vector<uint8_t> data = byte_pattern(1, 1000, 5000);
    write(&c, blob.handle_id, 1000, data);
    EXPECT_EQ(data, read(&c, second, 1000, 5000));
    tarn_resp empty{};
    EXPECT_EQ(0, call(&c, tarn_make_read(second, 4096, 0), &empty));
    EXPECT_EQ(0u, empty.length);
    tarn_resp_release(&empty);

    EXPECT_EQ(0, call(&c, tarn_make_resize(blob.handle_id, 3 * mib)));
    EXPECT_EQ(0, call(&c, tarn_make_sync_md(blob.handle_id)));
    uint64_t third = open(&c, blob.blob_id, &size);
    EXPECT_EQ(3 * mib, size);
    EXPECT_EQ(0, call(&c, tarn_make_close(third)));

    /* References: the first handle now holds 1 + 2 + 1, the second 1 + 1. */
    EXPECT_EQ(0, call(&c, tarn_make_add_ref(blob.handle_id, 2)));
    tarn_add_ref_item items[] = {{blob.handle_id, 1}, {second, 1}};
    EXPECT_EQ(0, call(&c, tarn_make_add_ref_batch(items, 2)));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(0, call(&c, tarn_make_close(blob.handle_id))) << "close " << i;
    }
    EXPECT_EQ(data, read(&c, blob.handle_id, 1000, 5000)) << "one reference left";
    EXPECT_EQ(0, call(&c, tarn_make_close(blob.handle_id)));
    EXPECT_EQ(-EBADF, call(&c, tarn_make_read(blob.handle_id, 0, 1)));

    /* The blob is still open through the second handle. */
    EXPECT_EQ(-EBUSY, call(&c, tarn_make_delete(blob.blob_id)));
    EXPECT_EQ(-EBUSY, call(&c, tarn_make_reset()));
    EXPECT_EQ(0, call(&c, tarn_make_close(second)));
    EXPECT_EQ(0, call(&c, tarn_make_close(second)));
    EXPECT_EQ(0, call(&c, tarn_make_delete(blob.blob_id)));
    EXPECT_EQ(-ENOENT, call(&c, tarn_make_delete(blob.blob_id)));
    EXPECT_EQ(-ENOENT, call(&c, tarn_make_open(blob.blob_id)));

    /* A reset empties the store; the daemon goes on serving. */
    tarn_test_blob kept = create(&c, mib);
    EXPECT_EQ(0, call(&c, tarn_make_close(kept.handle_id)));
    EXPECT_EQ(0, call(&c, tarn_make_reset()));
    EXPECT_EQ(-ENOENT, call(&c, tarn_make_open(kept.blob_id)));
    tarn_test_blob after = create(&c, mib);
    EXPECT_NE(0u, after.handle_id);
}

TEST_F(tarn_e2e, growing_write_extends_the_blob)
{
    tarn_client c;
    connect(&c);
    tarn_test_blob blob = create(&c, mib);
    // Of the 300 bytes, 100 fit before the old end and 200 lie past it. Without the trailing
    // argument 1 the write is refused whole with -ENOSPC; with it the blob grows.
    std::vector<uint8_t> data = byte_pattern(2, mib - 100, 300);
    EXPECT_EQ(-ENOSPC, call(&c, tarn_make_write(blob.handle_id, mib - 100, data.data(), 300)));
    tarn_resp resp{};
    ASSERT_EQ(0, call(&c, tarn_make_write(blob.handle_id, mib - 100, data.data(), 300, 1), &resp));
    EXPECT_EQ(300u, resp.bytes_written);
    uint64_t size = 0;
    // The size is read from the answer to a fresh open. It is 2 MiB rather than 1 MiB + 200 bytes,
    // because the blob grows by whole clusters.
    open(&c, blob.blob_id, &size);
    EXPECT_EQ(2 * mib, size);
    // This read crosses the old end through the handle that was opened before the growth.
    EXPECT_EQ(data, read(&c, blob.handle_id, mib - 100, 300));
}

/* A refused request gets exactly its status, and the connection goes on serving. */
struct refusal_case {
    const char *name;
    // A function rather than a ready request, because the table is built before the blob exists
    // and its handle is known.
    std::function<tarn_req(const tarn_test_blob &)> make;
    int32_t status;
};

TEST_F(tarn_e2e, refused_requests_are_answered_with_their_status)
{
    // Static storage lets the lambdas name it without a capture, and keeps the bytes alive after
    // make returns a request built from them.
    static const uint8_t payload[16] = {};
    // The first two rows start at the last byte of the blob with length 2, so exactly one byte is
    // out of range; reads report that as -ERANGE, writes as -ENOSPC. In the overflow row
    // UINT64_MAX + 2 would wrap to 1 and look like a valid end.
    const refusal_case cases[] = {
        {"read past the end",
         [](const tarn_test_blob &b) { return tarn_make_read(b.handle_id, 2 * mib - 1, 2); },
         -ERANGE},
        {"write past the end",
         [](const tarn_test_blob &b) {
             return tarn_make_write(b.handle_id, 2 * mib - 1, payload, 2);
         },
         -ENOSPC},
        {"write of nothing",
         [](const tarn_test_blob &b) { return tarn_make_write(b.handle_id, 0, nullptr, 0); },
         -EINVAL},
        {"read beyond the staging buffer",
         [](const tarn_test_blob &b) { return tarn_make_read(b.handle_id, 1, mib); }, -ENOSPC},
        {"read whose end overflows",
         [](const tarn_test_blob &b) { return tarn_make_read(b.handle_id, UINT64_MAX, 2); },
         -EOVERFLOW},
        {"unknown handle", [](const tarn_test_blob &) { return tarn_make_read(0, 0, 1); }, -EBADF},
        {"sync of unknown handle", [](const tarn_test_blob &) { return tarn_make_sync_md(12345); },
         -EBADF},
        {"add_ref of zero",
         [](const tarn_test_blob &b) { return tarn_make_add_ref(b.handle_id, 0); }, -EINVAL},
        {"empty batch", [](const tarn_test_blob &) { return tarn_make_add_ref_batch(nullptr, 0); },
         -EINVAL},
        {"open of unknown blob", [](const tarn_test_blob &) { return tarn_make_open(777); },
         -ENOENT},
        {"resize beyond the device",
         [](const tarn_test_blob &b) { return tarn_make_resize(b.handle_id, UINT64_MAX); },
         -ENOSPC},
        {"reset with a handle open", [](const tarn_test_blob &) { return tarn_make_reset(); },
         -EBUSY},
    };
    tarn_client c;
    connect(&c);
    /* Two clusters, so that a 1 MiB range one byte off alignment lies within the blob. */
    tarn_test_blob blob = create(&c, 2 * mib);
    // The cases share one connection and one blob, so a refusal that closed the connection or
    // dropped the handle would also break the cases after it. The handle from create stays open
    // throughout, which is what the reset case needs to get -EBUSY.
    for (const refusal_case &tc : cases) {
        EXPECT_EQ(tc.status, call(&c, tc.make(blob))) << tc.name;
    }
    uint64_t size = 0;
    open(&c, blob.blob_id, &size);
    EXPECT_EQ(2 * mib, size) << "no refusal changed the blob";
}

} // namespace
