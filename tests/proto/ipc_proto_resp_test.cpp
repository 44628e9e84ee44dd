// Responses: exact bytes for every opcode and status, the worked examples, and the refusal
// rules of the client-side decoder (nothing left allocated by a refused message).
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

// Checks the response codec in both directions against bytes built by hand. A table pairs records
// with their wire form, and the parameterised tests encode, decode and truncate each entry; the
// separate tests cover refusals, null arguments and messages that follow one another. A response
// is a 12-byte header of opcode, status and payload length, and a body is accepted only with
// status 0. When encoding, data is borrowed from the test; when decoding, the decoder allocates it
// and the owner here frees it. A result of 0 means incomplete or refused, and any other is the
// number of bytes used.
struct OwnedResp {
    tarn_resp resp{};
    ~OwnedResp() { free(resp.data); }
};

// Static, because the table's records point at it for as long as the tests run.
uint8_t g_read_data[4] = {1, 2, 3, 4};

// The record's data pointer is borrowed from g_read_data or null, so cases can be copied freely
// and own nothing but their wire bytes.
struct RespCase {
    const char *name;
    tarn_resp resp;
    std::vector<uint8_t> wire;
};

// GoogleTest finds this by the argument's type, so it must stay in the same namespace as RespCase.
void PrintTo(const RespCase &c, std::ostream *os)
{
    *os << c.name;
}

// All other fields are zero, which is also what the decoder must yield for a response without a
// body. The table relies on that when it assigns a fresh result to the same variable for each
// case.
tarn_resp make(uint32_t op, int32_t status)
{
    tarn_resp r{};
    r.opcode = op;
    r.status = status;
    return r;
}

std::vector<RespCase> response_cases()
{
    std::vector<RespCase> c;
    tarn_resp r = make(TARN_OP_CREATE, 0);
    // Both ids need more than 32 bits. Cut to 32, this one would arrive as 1.
    r.blob_id = 0x100000001ull;
    r.handle_id = 0x7FFF00001234ull;
    c.push_back({"create", r,
                 Wire().u32(1).s32(0).u32(16).u64(0x100000001ull).u64(0x7FFF00001234ull).bytes});

    r = make(TARN_OP_OPEN, 0);
    r.handle_id = 11;
    r.size = 1u << 20;
    c.push_back({"open", r, Wire().u32(2).s32(0).u32(16).u64(11).u64(1u << 20).bytes});

    r = make(TARN_OP_READ, 0);
    // The payload holds the 8-byte length and then the data, 8 + 4 = 12.
    r.length = 4;
    r.data = g_read_data;
    c.push_back({"read", r, Wire().u32(3).s32(0).u32(12).u64(4).raw({1, 2, 3, 4}).bytes});

    // A read of nothing still sends its length field, so the payload is 8 bytes and not 0.
    r = make(TARN_OP_READ, 0);
    c.push_back({"read_length_0", r, Wire().u32(3).s32(0).u32(8).u64(0).bytes});

    r = make(TARN_OP_WRITE, 0);
    r.bytes_written = 4096;
    c.push_back({"write", r, Wire().u32(4).s32(0).u32(8).u64(4096).bytes});

    const char *names[] = {"resize",  "sync_md",       "close", "delete",
                           "add_ref", "add_ref_batch", "reset"};
    static_assert(sizeof(names) / sizeof(names[0]) == TARN_OP_LAST - TARN_OP_RESIZE + 1,
                  "a case for each opcode");
    // From RESIZE to the last opcode a success has no body, so each message is the bare 12-byte
    // header. The names are found by distance from RESIZE, which needs the opcodes to be
    // consecutive.
    for (uint32_t op = TARN_OP_RESIZE; op <= TARN_OP_LAST; op++) {
        c.push_back({names[op - TARN_OP_RESIZE], make(op, 0), Wire().u32(op).s32(0).u32(0).bytes});
    }
    // Worked examples: the -EBADF answer to a READ and the -EBUSY answer to a reset.
    c.push_back({"read_ebadf", make(TARN_OP_READ, -9),
                 Wire().raw({0x03, 0, 0, 0, 0xF7, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}).bytes});
    // In two's complement -16 is 0xFFFFFFF0, sent low byte first as F0 FF FF FF.
    c.push_back({"reset_ebusy", make(TARN_OP_RESET_BLOBSTORE, -16),
                 Wire().raw({0x0B, 0, 0, 0, 0xF0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}).bytes});
    // A failed CREATE carries no ids: its payload is 0 bytes, where a success has 16.
    c.push_back({"create_enomem", make(TARN_OP_CREATE, -12), Wire().u32(1).s32(-12).u32(0).bytes});
    return c;
}

class ResponseRoundTrip : public ::testing::TestWithParam<RespCase>
{
};

TEST_P(ResponseRoundTrip, EncodesToExactBytes)
{
    const RespCase &tc = GetParam();
    // The spare bytes catch an encoder that writes beyond the size it returns.
    std::vector<uint8_t> out(tc.wire.size() + 8, 0xEE);
    ASSERT_EQ(tarn_serialize_resp(&tc.resp, out.data(), out.size()), tc.wire.size());
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + tc.wire.size()), tc.wire);
    EXPECT_EQ(out[tc.wire.size()], 0xEE);
}

TEST_P(ResponseRoundTrip, DecodesEveryField)
{
    const RespCase &tc = GetParam();
    OwnedResp got;
    ASSERT_EQ(tarn_deserialize_resp(tc.wire.data(), tc.wire.size(), &got.resp), tc.wire.size());
    const tarn_resp &r = got.resp;
    const tarn_resp &want = tc.resp;
    EXPECT_EQ(r.opcode, want.opcode);
    EXPECT_EQ(r.status, want.status);
    EXPECT_EQ(r.blob_id, want.blob_id);
    EXPECT_EQ(r.handle_id, want.handle_id);
    EXPECT_EQ(r.size, want.size);
    EXPECT_EQ(r.length, want.length);
    EXPECT_EQ(r.bytes_written, want.bytes_written);
    EXPECT_EQ(r.conn, nullptr);
    // The length alone decides whether a buffer exists. A read response of length 0 gives null,
    // unlike a READ request, which always gets a destination.
    if (want.length > 0) {
        ASSERT_NE(r.data, nullptr);
        EXPECT_EQ(memcmp(r.data, want.data, want.length), 0);
    } else {
        EXPECT_EQ(r.data, nullptr);
    }
}

TEST_P(ResponseRoundTrip, EveryPrefixIsIncomplete)
{
    const RespCase &tc = GetParam();
    for (size_t n = 0; n < tc.wire.size(); n++) {
        tarn_resp r{};
        // Marker values that no case in the table contains, so a decoder that stores fields before
        // it has the whole message is noticed.
        r.opcode = 99;
        r.size = 5;
        ASSERT_EQ(tarn_deserialize_resp(tc.wire.data(), n, &r), 0u) << n;
        ASSERT_EQ(r.opcode, 99u) << n;
        ASSERT_EQ(r.size, 5u) << n;
        ASSERT_EQ(r.data, nullptr) << n;
    }
}

INSTANTIATE_TEST_SUITE_P(AllOpcodes, ResponseRoundTrip, ::testing::ValuesIn(response_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ResponseWorkedExample, ReadOf512Bytes)
{
    std::vector<uint8_t> data(512);
    for (size_t i = 0; i < data.size(); i++) {
        // Multiplying by 7 runs through all 256 byte values before repeating, so data copied from
        // a shifted position does not match.
        data[i] = static_cast<uint8_t>(i * 7);
    }
    tarn_resp r = make(TARN_OP_READ, 0);
    r.length = 512;
    r.data = data.data();
    std::vector<uint8_t> out(600);
    // 12 header bytes, 8 for the length and 512 of data.
    ASSERT_EQ(tarn_serialize_resp(&r, out.data(), out.size()), 532u);
    // The payload length is 8 + 512 = 520, or 0x208, hence 08 02. The data length 512 is 0x200,
    // hence 00 02.
    const uint8_t head[20] = {0x03, 0, 0,    0,    0, 0, 0, 0, 0x08, 0x02,
                              0,    0, 0x00, 0x02, 0, 0, 0, 0, 0,    0};
    EXPECT_EQ(memcmp(out.data(), head, sizeof(head)), 0);
    EXPECT_EQ(memcmp(out.data() + 20, data.data(), 512), 0);

    OwnedResp got;
    ASSERT_EQ(tarn_deserialize_resp(out.data(), 532, &got.resp), 532u);
    EXPECT_EQ(got.resp.length, 512u);
    EXPECT_EQ(memcmp(got.resp.data, data.data(), 512), 0);
}

TEST(ResponseEncode, ErrorStatusIgnoresBodyFields)
{
    tarn_resp r = make(TARN_OP_READ, -5);
    r.length = 1000;
    r.data = nullptr; // would be refused as a success
    r.blob_id = 3;
    uint8_t out[32];
    // A failure is sent as the header alone, whatever the body fields hold.
    EXPECT_EQ(tarn_serialize_resp(&r, out, sizeof(out)), 12u);
}

TEST(ResponseEncode, RefusedAndHeaderLeftAlone)
{
    struct Case {
        const char *name;
        tarn_resp resp;
        size_t buf_len;
    };
    tarn_resp read_big = make(TARN_OP_READ, 0);
    // The message would need 12 + 8 + 64 = 84 bytes and gets 40. The array behind data holds just
    // 4, so the encoder has to refuse before it copies.
    read_big.length = 64;
    read_big.data = g_read_data; // only the length matters: it does not fit
    tarn_resp read_no_data = make(TARN_OP_READ, 0);
    read_no_data.length = 4;
    // In create_into_12_bytes the header fits but the 16-byte body does not, so the header must
    // not be written before the body is known to fit. The last case is one byte short of a header.
    const Case cases[] = {
        {"read_does_not_fit", read_big, 40},
        {"read_length_without_data", read_no_data, 64},
        {"create_into_12_bytes", make(TARN_OP_CREATE, 0), 12},
        {"opcode_0", make(0, 0), 64},
        {"opcode_past_the_last", make(TARN_OP_LAST + 1, 0), 64},
        {"buffer_below_header", make(TARN_OP_CLOSE, 0), 11},
    };
    for (const Case &tc : cases) {
        std::vector<uint8_t> out(tc.buf_len, 0xEE);
        EXPECT_EQ(tarn_serialize_resp(&tc.resp, out.data(), out.size()), 0u) << tc.name;
        // Also bounded by out.size(), because the 11-byte buffer is shorter than a header.
        for (size_t i = 0; i < out.size() && i < TARN_RESP_HEADER_SIZE; i++) {
            EXPECT_EQ(out[i], 0xEE) << tc.name << " byte " << i;
        }
    }
    uint8_t out[16];
    tarn_resp ok = make(TARN_OP_CLOSE, 0);
    EXPECT_EQ(tarn_serialize_resp(nullptr, out, sizeof(out)), 0u);
    EXPECT_EQ(tarn_serialize_resp(&ok, nullptr, 16), 0u);
}

// Complete responses the client decoder must refuse: only opcode and status survive.
TEST(ResponseDecode, RefusalsLeaveOnlyOpcodeAndStatus)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> wire;
    };
    // Each message is complete, so the contents cause the refusal. For READ the inner length must
    // match exactly: 4 bytes announced with 2 present fails, and so does 4 with 5 present.
    const Case cases[] = {
        {"error_with_payload_4", Wire().u32(3).s32(-5).u32(4).u32(0).bytes},
        {"create_success_payload_0", Wire().u32(1).s32(0).u32(0).bytes},
        {"create_success_payload_24", Wire().u32(1).s32(0).u32(24).u64(1).u64(2).u64(3).bytes},
        {"open_success_payload_8", Wire().u32(2).s32(0).u32(8).u64(1).bytes},
        {"write_success_payload_0", Wire().u32(4).s32(0).u32(0).bytes},
        {"read_length_beyond_payload", Wire().u32(3).s32(0).u32(10).u64(4).raw({1, 2}).bytes},
        {"read_payload_beyond_length",
         Wire().u32(3).s32(0).u32(13).u64(4).raw({1, 2, 3, 4, 5}).bytes},
        {"close_success_payload_1", Wire().u32(7).s32(0).u32(1).raw({0}).bytes},
    };
    for (const Case &tc : cases) {
        tarn_resp r{};
        // A leftover value that must be gone afterwards, which shows that the decoder clears the
        // fields of a refused response.
        r.size = 77;
        EXPECT_EQ(tarn_deserialize_resp(tc.wire.data(), tc.wire.size(), &r), 0u) << tc.name;
        // Read from the wire bytes directly, which gives the right numbers on a little-endian
        // host.
        uint32_t op;
        int32_t status;
        memcpy(&op, tc.wire.data(), 4);
        memcpy(&status, tc.wire.data() + 4, 4);
        EXPECT_EQ(r.opcode, op) << tc.name;
        EXPECT_EQ(r.status, status) << tc.name;
        EXPECT_EQ(r.data, nullptr) << tc.name; // the 5-byte copy was freed, not leaked
        EXPECT_EQ(r.size, 0u) << tc.name;
        EXPECT_EQ(r.length, 0u) << tc.name;
    }
}

TEST(ResponseDecode, InvalidOpcodeUntouched)
{
    // An unknown opcode is treated differently from a bad body: the record keeps even its old
    // values.
    for (uint32_t op : {0u, TARN_OP_LAST + 1u}) {
        std::vector<uint8_t> w = Wire().u32(op).s32(0).u32(0).bytes;
        tarn_resp r{};
        r.size = 77;
        EXPECT_EQ(tarn_deserialize_resp(w.data(), w.size(), &r), 0u);
        EXPECT_EQ(r.size, 77u);
    }
    tarn_resp r{};
    EXPECT_EQ(tarn_deserialize_resp(nullptr, 12, &r), 0u);
    uint8_t b[12] = {};
    EXPECT_EQ(tarn_deserialize_resp(b, sizeof(b), nullptr), 0u);
}

TEST(ResponseDecode, FirstOfTwoResponses)
{
    std::vector<uint8_t> w = Wire().u32(4).s32(0).u32(8).u64(9).u32(7).s32(0).u32(0).bytes;
    OwnedResp r;
    ASSERT_EQ(tarn_deserialize_resp(w.data(), w.size(), &r.resp), 20u);
    EXPECT_EQ(r.resp.bytes_written, 9u);
    // The WRITE response took 12 + 8 = 20 bytes, so the next one starts there. The record can be
    // reused because neither response carries data that would need freeing.
    ASSERT_EQ(tarn_deserialize_resp(w.data() + 20, w.size() - 20, &r.resp), 12u);
    EXPECT_EQ(r.resp.opcode, uint32_t{TARN_OP_CLOSE});
}

TEST(ResponseBodies, EmptyBodiesTouchNothing)
{
    uint8_t b[4] = {9, 9, 9, 9};
    // Here 0 is the size of an empty body and not a failure, although the buffer has room.
    EXPECT_EQ(tarn_serialize_resp_resize(b, sizeof(b)), 0u);
    EXPECT_EQ(tarn_deserialize_resp_resize(b, sizeof(b)), 0u);
    EXPECT_EQ(tarn_serialize_resp_sync_md(b, sizeof(b)), 0u);
    EXPECT_EQ(tarn_deserialize_resp_sync_md(b, sizeof(b)), 0u);
    EXPECT_EQ(tarn_serialize_resp_close(b, sizeof(b)), 0u);
    EXPECT_EQ(tarn_deserialize_resp_close(b, sizeof(b)), 0u);
    EXPECT_EQ(tarn_serialize_resp_delete(b, sizeof(b)), 0u);
    EXPECT_EQ(tarn_deserialize_resp_delete(b, sizeof(b)), 0u);
    EXPECT_EQ(b[0], 9);
}

} // namespace
