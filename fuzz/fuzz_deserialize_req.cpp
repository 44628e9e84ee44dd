// Fuzzes the daemon's request decoder: whatever a client sends, the decoder must not read out
// of bounds, must leave nothing allocated when it refuses, and what it accepts must encode
// back to exactly the bytes it consumed.
#include "proto/ipc_proto.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

// A READ allocates the length the client asked for, unbounded by design (the engine refuses
// what it cannot serve). Cap it here so libFuzzer's malloc limit does not report that.
constexpr uint64_t max_fuzz_read_bytes = 1u << 20;

void cap_read_length(std::vector<uint8_t> &msg)
{
    if (msg.size() < 32 || msg[0] != TARN_OP_READ || msg[1] || msg[2] || msg[3]) {
        return;
    }
    uint64_t length = 0;
    for (int i = 0; i < 8; i++) {
        length |= uint64_t{msg[24 + i]} << (8 * i);
    }
    if (length > max_fuzz_read_bytes) {
        length %= max_fuzz_read_bytes;
        for (int i = 0; i < 8; i++) {
            msg[24 + i] = static_cast<uint8_t>(length >> (8 * i));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> msg(data, data + size);
    cap_read_length(msg);
    // An exact-size heap copy, so any read past the end is caught.
    auto *buf = static_cast<uint8_t *>(malloc(size > 0 ? size : 1));
    if (size > 0) {
        memcpy(buf, msg.data(), size);
    }
    tarn_req req;
    memset(&req, 0, sizeof(req));
    size_t used = tarn_deserialize_req(buf, size, &req);
    if (used == 0) {
        if (req.data != nullptr || req.add_ref_items != nullptr) {
            __builtin_trap(); // a refused message kept an allocation
        }
    } else {
        if (used > size) {
            __builtin_trap();
        }
        std::vector<uint8_t> again(used + 1);
        tarn_req copy = req;
        if (copy.opcode == TARN_OP_READ) {
            copy.data = nullptr; // READ sends no data
        }
        size_t n = tarn_serialize_req(&copy, again.data(), again.size());
        if (n != used || memcmp(again.data(), buf, used) != 0) {
            __builtin_trap(); // the format has one encoding per request
        }
    }
    free(req.data);
    free(req.add_ref_items);
    free(buf);
    return 0;
}
