// Requests: every opcode encodes to and decodes from its exact bytes, and every refusal rule
// holds (incomplete vs invalid, trailing bytes, payload_len mismatches, nothing left allocated).
#include "proto/ipc_proto.h"
#include "wire_bytes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using tarn_test::Wire;

namespace
{

// A decoded request owns data and add_ref_items; this frees them at the end of each test.
struct OwnedReq {
    // Starts zeroed, so both pointers are null until a decode fills them. free() ignores null,
    // which lets a test stop at a failed assertion, or get a refused message, without harm.
    tarn_req req{};
    ~OwnedReq()
    {
        free(req.data);
        free(req.add_ref_items);
    }
};

// Fills a record with a recognisable pattern so "left untouched" can be checked.
tarn_req sentinel_req()
{
    // The pointers become 0x5A patterns as well, so a record filled here must not be freed. A test
    // that hands one to OwnedReq has to null data and add_ref_items first.
    tarn_req r;
    memset(&r, 0x5A, sizeof(r));
    return r;
}

// Field by field: padding bytes are not part of a record's value.
bool same_bytes(const tarn_req &a, const tarn_req &b)
{
    // Pointers are compared by address, not by what they point to. That suits the untouched and
    // cleared checks, but a decoded record never equals its source this way, because the decoder
    // allocates its own buffers.
    return a.opcode == b.opcode && a.size_hint == b.size_hint && a.blob_id == b.blob_id &&
           a.handle_id == b.handle_id && a.offset == b.offset && a.length == b.length &&
           a.write_flags == b.write_flags && a.data == b.data && a.ref_delta == b.ref_delta &&
           a.add_ref_count == b.add_ref_count && a.add_ref_items == b.add_ref_items &&
           a.conn == b.conn && a.handle == b.handle;
}

// Static storage, because the cases keep a pointer to it for the whole run. The first id has eight
// different bytes, so a wrong byte order shows, and the last delta is the largest 32-bit value.
// Each entry takes 8 + 4 = 12 bytes on the wire.
tarn_add_ref_item g_items[2] = {{0x1122334455667788ull, 5}, {9, 0xFFFFFFFFu}};
// Three bytes give the WRITE case a payload that is not a multiple of four, so padding added by
// the encoder would show.
uint8_t g_payload[3] = {0xAA, 0xBB, 0xCC};

// One message in both forms. Copying a case copies the pointers inside req and not their targets,
// so they must refer to the globals above, and nothing frees them.
struct ReqCase {
    const char *name;
    tarn_req req;              // what the client encodes (and the decoder yields)
    std::vector<uint8_t> wire; // the exact bytes
};

// Test names in ctest show the case name, not a dump of the record.
void PrintTo(const ReqCase &c, std::ostream *os)
{
    *os << c.name;
}

// Builds the table behind the round-trip tests, with at least one case for each opcode. A field
// that a case leaves at zero is checked too: the decoder must produce zero for whatever the opcode
// does not carry.
std::vector<ReqCase> request_cases()
{
    std::vector<ReqCase> c;
    // Copies the bytes out of the builder, which is usually a temporary that is gone once the call
    // ends.
    auto add = [&](const char *name, tarn_req r, const Wire &w) {
        c.push_back({name, r, w.bytes});
    };
    tarn_req r{};

    // Cleared before each case, so that no field of the previous one stays behind and becomes part
    // of the expected record.
    r = {};
    r.opcode = TARN_OP_CREATE;
    // Eight different bytes: on the wire they run 08 07 06 up to 01, so a swapped or truncated
    // field cannot pass.
    r.size_hint = 0x0102030405060708ull;
    add("create", r, Wire().u32(1).u32(8).u64(0x0102030405060708ull));

    r = {};
    r.opcode = TARN_OP_OPEN;
    r.blob_id = 42;
    add("open", r, Wire().u32(2).u32(8).u64(42));

    r = {};
    // The bytes are spelled out low byte first. The payload length 0x18 is 24, three 64-bit
    // fields; offset 4096 is 0x1000, hence 00 10; length 512 is 0x200, hence 00 02. With the
    // 8-byte header the message takes 32 bytes.
    r.opcode = TARN_OP_READ;
    r.handle_id = 7;
    r.offset = 4096;
    r.length = 512;
    // The worked example: READ of 512 bytes at offset 4096 through handle 7.
    add("read_worked_example", r,
        Wire().raw({0x03, 0,    0, 0, 0x18, 0, 0, 0, 0x07, 0,    0, 0, 0, 0, 0, 0,
                    0x00, 0x10, 0, 0, 0,    0, 0, 0, 0x00, 0x02, 0, 0, 0, 0, 0, 0}));

    r = {};
    r.opcode = TARN_OP_WRITE;
    r.handle_id = 3;
    r.offset = 10;
    r.length = 3;
    // The highest and the lowest bit are set, so a narrowed or sign-changed flags field would
    // show. The payload length is 8 + 8 + 8 + 4 for the fixed fields plus 3 data bytes, 31 in all.
    r.write_flags = 0x80000001u;
    r.data = g_payload;
    add("write", r,
        Wire().u32(4).u32(31).u64(3).u64(10).u64(3).u32(0x80000001u).raw({0xAA, 0xBB, 0xCC}));

    // A write of nothing is valid with a null data pointer. Its payload is the 28 fixed bytes
    // alone, and the decoder must leave data null too.
    r = {};
    r.opcode = TARN_OP_WRITE;
    r.handle_id = 3;
    add("write_length_0", r, Wire().u32(4).u32(28).u64(3).u64(0).u64(0).u32(0));

    r = {};
    r.opcode = TARN_OP_RESIZE;
    r.handle_id = 5;
    r.size_hint = 1u << 20;
    add("resize", r, Wire().u32(5).u32(16).u64(5).u64(1u << 20));

    r = {};
    r.opcode = TARN_OP_SYNC_MD;
    r.handle_id = 6;
    add("sync_md", r, Wire().u32(6).u32(8).u64(6));

    r = {};
    r.opcode = TARN_OP_CLOSE;
    // All 64 bits set: the codec passes handle ids through and gives no value a special meaning.
    r.handle_id = 0xFFFFFFFFFFFFFFFFull;
    add("close", r, Wire().u32(7).u32(8).u64(0xFFFFFFFFFFFFFFFFull));

    r = {};
    r.opcode = TARN_OP_DELETE;
    r.blob_id = 8;
    add("delete", r, Wire().u32(8).u32(8).u64(8));

    r = {};
    r.opcode = TARN_OP_ADD_REF;
    r.handle_id = 9;
    // The payload is 8 + 4 = 12 bytes. The 32-bit delta ends it without padding to a multiple of
    // eight.
    r.ref_delta = 2;
    add("add_ref", r, Wire().u32(9).u32(12).u64(9).u32(2));

    r = {};
    r.opcode = TARN_OP_ADD_REF_BATCH;
    // The count takes 4 bytes and each entry 12, so two entries make 4 + 2 * 12 = 28.
    r.add_ref_count = 2;
    r.add_ref_items = g_items;
    add("add_ref_batch", r,
        Wire().u32(10).u32(28).u32(2).u64(0x1122334455667788ull).u32(5).u64(9).u32(0xFFFFFFFFu));

    // An empty batch is valid: count 0, a null array and a payload of just the 4-byte count.
    r = {};
    r.opcode = TARN_OP_ADD_REF_BATCH;
    add("add_ref_batch_empty", r, Wire().u32(10).u32(4).u32(0));

    r = {};
    r.opcode = TARN_OP_RESET_BLOBSTORE;
    // The request without a body: 8 header bytes with a payload length of 0.
    add("reset", r, Wire().raw({0x0B, 0, 0, 0, 0, 0, 0, 0}));
    return c;
}

class RequestRoundTrip : public ::testing::TestWithParam<ReqCase>
{
};

TEST_P(RequestRoundTrip, EncodesToExactBytes)
{
    const ReqCase &tc = GetParam();
    // The 16 spare bytes hold a marker, so a write past the message's end lands in the vector and
    // can be seen.
    std::vector<uint8_t> out(tc.wire.size() + 16, 0xEE);
    ASSERT_EQ(tarn_serialize_req(&tc.req, out.data(), out.size()), tc.wire.size());
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + tc.wire.size()), tc.wire);
    // Exactly the message's bytes were written.
    EXPECT_EQ(out[tc.wire.size()], 0xEE);
}

TEST_P(RequestRoundTrip, DecodesEveryField)
{
    const ReqCase &tc = GetParam();
    OwnedReq got;
    // The pattern goes in first so that fields the decoder fails to set or clear stand out. The
    // two owned pointers are then nulled, because OwnedReq would otherwise free the pattern if the
    // decode failed.
    got.req = sentinel_req();
    got.req.data = nullptr;
    got.req.add_ref_items = nullptr;
    ASSERT_EQ(tarn_deserialize_req(tc.wire.data(), tc.wire.size(), &got.req), tc.wire.size());
    const tarn_req &want = tc.req;
    const tarn_req &r = got.req;
    EXPECT_EQ(r.opcode, want.opcode);
    EXPECT_EQ(r.size_hint, want.size_hint);
    EXPECT_EQ(r.blob_id, want.blob_id);
    EXPECT_EQ(r.handle_id, want.handle_id);
    EXPECT_EQ(r.offset, want.offset);
    EXPECT_EQ(r.length, want.length);
    EXPECT_EQ(r.write_flags, want.write_flags);
    EXPECT_EQ(r.ref_delta, want.ref_delta);
    EXPECT_EQ(r.add_ref_count, want.add_ref_count);
    // Neither pointer travels on the wire. Both held the pattern before the call, so null here
    // means that the decoder cleared them.
    EXPECT_EQ(r.conn, nullptr);
    EXPECT_EQ(r.handle, nullptr);
    if (want.opcode == TARN_OP_READ) {
        EXPECT_NE(r.data, nullptr); // the destination, not a copy of anything
    } else if (want.data != nullptr) {
        // Must stop the test on null, since the next line reads through the pointer. Contents are
        // compared because the decoder's buffer is a different one from the case's.
        ASSERT_NE(r.data, nullptr);
        EXPECT_EQ(memcmp(r.data, want.data, want.length), 0);
    } else {
        EXPECT_EQ(r.data, nullptr);
    }
    if (want.add_ref_count > 0) {
        ASSERT_NE(r.add_ref_items, nullptr);
        // Compared field by field, which leaves out any padding between the entries in memory.
        for (uint32_t i = 0; i < want.add_ref_count; i++) {
            EXPECT_EQ(r.add_ref_items[i].handle_id, want.add_ref_items[i].handle_id);
            EXPECT_EQ(r.add_ref_items[i].ref_delta, want.add_ref_items[i].ref_delta);
        }
    } else {
        EXPECT_EQ(r.add_ref_items, nullptr);
    }
}

// Every proper prefix of a valid message is "not complete": 0, record untouched.
TEST_P(RequestRoundTrip, EveryPrefixIsIncompleteAndLeavesRecordUntouched)
{
    const ReqCase &tc = GetParam();
    // Runs from no bytes at all to one short of complete, so the cut falls inside the header as
    // well as inside the body. For a 16-byte OPEN that is 0 to 15.
    for (size_t n = 0; n < tc.wire.size(); n++) {
        // A plain record and not an OwnedReq: its pointers hold the pattern throughout and must
        // never reach free().
        tarn_req r = sentinel_req();
        const tarn_req before = r;
        ASSERT_EQ(tarn_deserialize_req(tc.wire.data(), n, &r), 0u) << "prefix " << n;
        ASSERT_TRUE(same_bytes(r, before)) << "prefix " << n;
    }
}

// One byte too few for the encoder's buffer fails, and the header bytes stay as they were.
TEST_P(RequestRoundTrip, ShortOutputBufferFailsWithoutHeader)
{
    const ReqCase &tc = GetParam();
    std::vector<uint8_t> out(tc.wire.size() - 1, 0xEE);
    EXPECT_EQ(tarn_serialize_req(&tc.req, out.data(), out.size()), 0u);
    // Just the header is checked, so body bytes may have been written before the failure. The
    // bound on out.size() matters for the reset, whose buffer is 7 bytes, shorter than the header.
    for (size_t i = 0; i < out.size() && i < TARN_REQ_HEADER_SIZE; i++) {
        EXPECT_EQ(out[i], 0xEE) << "byte " << i;
    }
}

// The case name becomes part of the test name, so it must be unique within the table and use
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(AllOpcodes, RequestRoundTrip, ::testing::ValuesIn(request_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Complete messages that must be refused: the result is 0 and the record holds only the
// opcode (every other field 0/null, nothing allocated).
struct RefusedCase {
    const char *name;
    // Holds the header and as many bytes as its payload length announces. A result of 0 therefore
    // cannot come from missing input, which would leave the record untouched instead.
    std::vector<uint8_t> wire;
};

void PrintTo(const RefusedCase &c, std::ostream *os)
{
    *os << c.name;
}

// The payload length disagrees with the opcode's fixed size or with the inner length or count. A
// batch count of 3 needs 4 + 3 * 12 = 40 bytes where 28 are announced, while a count of 1 needs 16
// and leaves 12 over. In write_huge_length, adding 28 to the length in 64 bits would wrap round to
// 27, so a plain sum cannot be relied on.
std::vector<RefusedCase> refused_cases()
{
    return {
        {"open_payload_0", Wire().u32(2).u32(0).bytes},
        {"open_payload_12", Wire().u32(2).u32(12).u64(1).u32(0).bytes},
        {"open_payload_16_trailing", Wire().u32(2).u32(16).u64(1).u64(2).bytes},
        {"create_payload_0", Wire().u32(1).u32(0).bytes},
        {"read_payload_23", Wire().u32(3).u32(23).u64(1).u64(2).fill(7, 0).bytes},
        {"read_payload_25", Wire().u32(3).u32(25).u64(1).u64(2).u64(3).fill(1, 0).bytes},
        {"write_payload_129_length_100",
         Wire().u32(4).u32(129).u64(1).u64(0).u64(100).u32(0).fill(101, 0x11).bytes},
        {"write_length_beyond_payload",
         Wire().u32(4).u32(40).u64(1).u64(0).u64(1000).u32(0).fill(12, 0x11).bytes},
        {"write_huge_length", Wire().u32(4).u32(28).u64(1).u64(0).u64(~0ull).u32(0).bytes},
        {"write_payload_27", Wire().u32(4).u32(27).u64(1).u64(0).u64(0).fill(3, 0).bytes},
        {"add_ref_payload_8", Wire().u32(9).u32(8).u64(1).bytes},
        {"add_ref_payload_16", Wire().u32(9).u32(16).u64(1).u32(1).u32(0).bytes},
        {"batch_count_3_payload_28",
         Wire().u32(10).u32(28).u32(3).u64(1).u32(1).u64(2).u32(2).bytes},
        {"batch_count_1_payload_28_trailing",
         Wire().u32(10).u32(28).u32(1).u64(1).u32(1).u64(2).u32(2).bytes},
        {"batch_huge_count", Wire().u32(10).u32(4).u32(0xFFFFFFFFu).bytes},
        {"batch_payload_0", Wire().u32(10).u32(0).bytes},
        {"batch_payload_3", Wire().u32(10).u32(3).fill(3, 0).bytes},
        {"reset_payload_1", Wire().u32(11).u32(1).fill(1, 0).bytes},
        {"reset_payload_8", Wire().u32(11).u32(8).u64(0).bytes},
    };
}

class RequestRefused : public ::testing::TestWithParam<RefusedCase>
{
};

TEST_P(RequestRefused, LeavesOnlyOpcode)
{
    const RefusedCase &tc = GetParam();
    // Starting from the pattern proves that the decoder clears the fields itself. The comparison
    // with a zeroed record also demands null pointers, so nothing is left here to free.
    tarn_req r = sentinel_req();
    EXPECT_EQ(tarn_deserialize_req(tc.wire.data(), tc.wire.size(), &r), 0u);
    tarn_req want{};
    // Takes the expected opcode straight from the first four wire bytes, which gives the right
    // number on a little-endian host.
    memcpy(&want.opcode, tc.wire.data(), 4);
    EXPECT_TRUE(same_bytes(r, want)) << "record must hold the opcode and nothing else";
}

INSTANTIATE_TEST_SUITE_P(Rules, RequestRefused, ::testing::ValuesIn(refused_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(RequestDecode, InvalidOpcodeIsRefusedUntouched)
{
    // Values just below and just above the valid range, and the largest one. The message is
    // otherwise complete, so the opcode alone causes the refusal. Unlike a bad payload, it leaves
    // even the opcode field as it was.
    for (uint32_t op : {0u, TARN_OP_LAST + 1u, 0xFFFFFFFFu}) {
        std::vector<uint8_t> w = Wire().u32(op).u32(8).u64(1).bytes;
        tarn_req r = sentinel_req();
        const tarn_req before = r;
        EXPECT_EQ(tarn_deserialize_req(w.data(), w.size(), &r), 0u) << op;
        EXPECT_TRUE(same_bytes(r, before)) << op;
        EXPECT_STREQ(cast_opcode2string(op), "ERROR");
    }
}

TEST(RequestDecode, IncompleteThenCompleteMessage)
{
    std::vector<uint8_t> w = Wire().u32(2).u32(8).u64(77).bytes;
    OwnedReq r;
    // First a cut inside the 8-byte header, then one after the header but halfway through the
    // body. Both give 0 and leave the opcode at 0, and the same record then takes the full
    // message.
    EXPECT_EQ(tarn_deserialize_req(w.data(), 7, &r.req), 0u);
    EXPECT_EQ(tarn_deserialize_req(w.data(), 12, &r.req), 0u);
    EXPECT_EQ(r.req.opcode, 0u);
    EXPECT_EQ(tarn_deserialize_req(w.data(), w.size(), &r.req), 16u);
    EXPECT_EQ(r.req.blob_id, 77u);
}

TEST(RequestDecode, FirstOfTwoMessagesOnly)
{
    std::vector<uint8_t> w =
        Wire().u32(7).u32(8).u64(1).u32(8).u32(8).u64(2).bytes; // CLOSE 1, DELETE 2
    OwnedReq r;
    // The result is the number of bytes used, 8 + 8, and not the buffer's 32. It is also the
    // offset at which the next message starts.
    ASSERT_EQ(tarn_deserialize_req(w.data(), w.size(), &r.req), 16u);
    EXPECT_EQ(r.req.opcode, uint32_t{TARN_OP_CLOSE});
    EXPECT_EQ(r.req.handle_id, 1u);
    // Zero shows that nothing of the DELETE behind it got into this record.
    EXPECT_EQ(r.req.blob_id, 0u);
    OwnedReq second;
    ASSERT_EQ(tarn_deserialize_req(w.data() + 16, w.size() - 16, &second.req), 16u);
    EXPECT_EQ(second.req.opcode, uint32_t{TARN_OP_DELETE});
    EXPECT_EQ(second.req.blob_id, 2u);
}

TEST(RequestDecode, ResetFollowedByMoreBytesConsumesEight)
{
    // The header announces no payload, so the OPEN after it belongs to the next message. The same
    // bytes counted in the payload length would make the reset invalid, as in the refused cases.
    std::vector<uint8_t> w = Wire().u32(11).u32(0).u32(2).u32(8).u64(5).bytes;
    OwnedReq r;
    EXPECT_EQ(tarn_deserialize_req(w.data(), w.size(), &r.req), 8u);
    EXPECT_EQ(r.req.opcode, uint32_t{TARN_OP_RESET_BLOBSTORE});
}

TEST(RequestDecode, WriteWithMatchingPayloadCopiesData)
{
    std::vector<uint8_t> w =
        Wire().u32(4).u32(128).u64(1).u64(0).u64(100).u32(1).fill(100, 0x42).bytes;
    OwnedReq r;
    // The payload is 28 fixed bytes plus 100 of data, so the message takes 8 + 128 = 136 bytes and
    // its data starts at 8 + 28 = 36.
    ASSERT_EQ(tarn_deserialize_req(w.data(), w.size(), &r.req), 136u);
    ASSERT_NE(r.req.data, nullptr);
    EXPECT_NE(r.req.data, w.data() + 36); // a copy, not a pointer into the buffer
    EXPECT_EQ(r.req.data[0], 0x42);
    EXPECT_EQ(r.req.data[99], 0x42);
    EXPECT_EQ(r.req.write_flags, 1u);
}

TEST(RequestDecode, ReadLengthZeroHasDestination)
{
    std::vector<uint8_t> w = Wire().u32(3).u32(24).u64(1).u64(0).u64(0).bytes;
    OwnedReq r;
    ASSERT_EQ(tarn_deserialize_req(w.data(), w.size(), &r.req), 32u);
    // A READ gets a destination even for zero bytes, whereas a WRITE of length 0 decodes to a null
    // pointer.
    EXPECT_NE(r.req.data, nullptr);
    EXPECT_EQ(r.req.length, 0u);
}

TEST(RequestDecode, NullArgumentsFail)
{
    std::vector<uint8_t> w = Wire().u32(11).u32(0).bytes;
    tarn_req r{};
    EXPECT_EQ(tarn_deserialize_req(nullptr, 8, &r), 0u);
    EXPECT_EQ(tarn_deserialize_req(w.data(), w.size(), nullptr), 0u);
    uint8_t out[64];
    EXPECT_EQ(tarn_serialize_req(nullptr, out, sizeof(out)), 0u);
    // Makes the record valid, so that the missing output buffer is the sole reason left for the
    // refusal.
    r.opcode = TARN_OP_RESET_BLOBSTORE;
    EXPECT_EQ(tarn_serialize_req(&r, nullptr, 64), 0u);
}

TEST(RequestEncode, RefusesWhatTheWireCannotCarry)
{
    uint8_t out[64];
    memset(out, 0xEE, sizeof(out));
    tarn_req r{};
    for (uint32_t op : {0u, TARN_OP_LAST + 1u}) {
        r.opcode = op;
        EXPECT_EQ(tarn_serialize_req(&r, out, sizeof(out)), 0u) << op;
    }
    r = {};
    r.opcode = TARN_OP_WRITE;
    r.length = 4; // length without data
    EXPECT_EQ(tarn_serialize_req(&r, out, sizeof(out)), 0u);
    r = {};
    r.opcode = TARN_OP_ADD_REF_BATCH;
    r.add_ref_count = 1; // entries without an array
    EXPECT_EQ(tarn_serialize_req(&r, out, sizeof(out)), 0u);
    r = {};
    r.opcode = TARN_OP_RESET_BLOBSTORE;
    // One byte less than the 8-byte header.
    EXPECT_EQ(tarn_serialize_req(&r, out, 7), 0u);
    // The buffer is shared by the refusals above. None of their opcodes has 0xEE as its low byte,
    // so the marker shows that no attempt wrote the start of a header.
    EXPECT_EQ(out[0], 0xEE);
}

TEST(RequestEncode, ReadIgnoresData)
{
    uint8_t out[64];
    tarn_req r{};
    r.opcode = TARN_OP_READ;
    r.length = 1000; // no data: READ sends none
    // The size is 8 + 24 whatever the length says. The same record as a WRITE would be refused for
    // its null data.
    EXPECT_EQ(tarn_serialize_req(&r, out, sizeof(out)), 32u);
}

TEST(BodyCodec, FixedBodyShortBufferKeepsEarlierFields)
{
    std::vector<uint8_t> w = Wire().u64(1).u64(2).u32(0).bytes; // 20 of READ's 24 bytes
    tarn_req_read_body b{};
    EXPECT_EQ(tarn_deserialize_req_read(w.data(), w.size(), &b), 0u);
    // The body decoder fills the fields in order and does not undo them when the bytes run out.
    // After a result of 0 the struct may be partly filled, unlike a record given to
    // tarn_deserialize_req.
    EXPECT_EQ(b.handle_id, 1u);
    EXPECT_EQ(b.offset, 2u);
    EXPECT_EQ(tarn_deserialize_req_read(w.data(), w.size(), nullptr), 0u);
    EXPECT_EQ(tarn_serialize_req_read(nullptr, w.data(), w.size()), 0u);
}

TEST(BodyCodec, BatchShortfallLeavesNoArray)
{
    std::vector<uint8_t> w = Wire().u32(2).u64(1).u32(1).u64(2).bytes; // second entry short
    tarn_req_add_ref_batch_body b{};
    // Two entries need 4 + 2 * 12 = 28 bytes and 24 are present. The failure shows only at the
    // second entry's delta, yet no array may remain for the caller to free.
    EXPECT_EQ(tarn_deserialize_req_add_ref_batch(w.data(), w.size(), &b), 0u);
    EXPECT_EQ(b.items, nullptr);
}

TEST(OpcodeNames, EveryOpcodeHasItsName)
{
    // Indexed by opcode. Slot 0 is not an opcode and shares its name with the values past the end.
    const char *want[] = {"ERROR",  "CREATE",  "OPEN",          "READ",
                          "WRITE",  "RESIZE",  "SYNC",          "CLOSE",
                          "DELETE", "ADD_REF", "ADD_REF_BATCH", "RESET_BLOBSTORE"};
    // A new opcode stops the build here until it gets a name, which also keeps the loop below
    // inside the array.
    static_assert(sizeof(want) / sizeof(want[0]) == TARN_OP_LAST + 1, "a name for each opcode");
    for (uint32_t op = 0; op <= TARN_OP_LAST; op++) {
        EXPECT_STREQ(cast_opcode2string(op), want[op]);
    }
    EXPECT_STREQ(cast_opcode2string(TARN_OP_LAST + 1), "ERROR");
}

} // namespace
