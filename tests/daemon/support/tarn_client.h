/* A small blocking client of the daemon's socket protocol, built on the codec's client side
 * (tarn_serialize_req, tarn_deserialize_resp). For tests and tools; one thread per client. */
#ifndef TARN_TESTS_SUPPORT_TARN_CLIENT_H
#define TARN_TESTS_SUPPORT_TARN_CLIENT_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "proto/ipc_proto.h"

constexpr const char *tarn_socket_path = "/tmp/tarn.sock";

struct tarn_client {
    int fd = -1;
    std::vector<uint8_t> rx; /* bytes received and not decoded yet */
};

/* Connects to `path`; 0 or a negative errno. */
int tarn_client_connect(tarn_client *c, const char *path = tarn_socket_path);
void tarn_client_close(tarn_client *c);

/* Sends all `len` bytes (blocking); 0 or a negative errno. */
int tarn_client_send_bytes(tarn_client *c, const void *buf, size_t len);
/* Encodes `req` and sends it; -EINVAL when it does not encode. */
int tarn_client_send(tarn_client *c, const tarn_req *req);
/* Encodes `req` into bytes without sending; empty when it does not encode. */
std::vector<uint8_t> tarn_client_encode(const tarn_req *req);

/* Waits up to `timeout_ms` for one response and decodes it into `resp` (READ data owned by the
 * caller: tarn_resp_release). 0; -ETIMEDOUT; -ECONNRESET when the daemon closed the
 * connection; -EPROTO when the bytes do not decode. */
int tarn_client_recv(tarn_client *c, tarn_resp *resp, int timeout_ms);
/* Sends `req` and waits for one response. */
int tarn_client_call(tarn_client *c, const tarn_req *req, tarn_resp *resp, int timeout_ms);
/* True when the daemon closed the connection within `timeout_ms` with no byte sent on it. */
bool tarn_client_wait_closed(tarn_client *c, int timeout_ms);

void tarn_resp_release(tarn_resp *resp);

/* Request builders. */
tarn_req tarn_make_create(uint64_t size_hint);
tarn_req tarn_make_open(uint64_t blob_id);
tarn_req tarn_make_read(uint64_t handle_id, uint64_t offset, uint64_t length);
/* `data` is borrowed: it must outlive the send. */
tarn_req tarn_make_write(uint64_t handle_id, uint64_t offset, const uint8_t *data, uint64_t length,
                         uint32_t flags = 0);
tarn_req tarn_make_resize(uint64_t handle_id, uint64_t new_size);
tarn_req tarn_make_sync_md(uint64_t handle_id);
tarn_req tarn_make_close(uint64_t handle_id);
tarn_req tarn_make_delete(uint64_t blob_id);
tarn_req tarn_make_add_ref(uint64_t handle_id, uint32_t delta);
/* `items` is borrowed. */
tarn_req tarn_make_add_ref_batch(const tarn_add_ref_item *items, uint32_t count);
tarn_req tarn_make_reset();

#endif /* TARN_TESTS_SUPPORT_TARN_CLIENT_H */
