// Fuzzes the client-side response decoder: no out-of-bounds read, nothing left allocated by a
// refused response, and every accepted response encodes back to exactly its bytes.
#include "proto/ipc_proto.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    auto *buf = static_cast<uint8_t *>(malloc(size > 0 ? size : 1));
    if (size > 0) {
        memcpy(buf, data, size);
    }
    tarn_resp resp;
    memset(&resp, 0, sizeof(resp));
    size_t used = tarn_deserialize_resp(buf, size, &resp);
    if (used == 0) {
        if (resp.data != nullptr) {
            __builtin_trap();
        }
    } else {
        if (used > size || resp.conn != nullptr) {
            __builtin_trap();
        }
        std::vector<uint8_t> again(used + 1);
        size_t n = tarn_serialize_resp(&resp, again.data(), again.size());
        if (n != used || memcmp(again.data(), buf, used) != 0) {
            __builtin_trap();
        }
    }
    free(resp.data);
    free(buf);
    return 0;
}
