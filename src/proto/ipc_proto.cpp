// The wire codec: records to little-endian bytes and back. Every function returns how far its
// cursor moved, or 0 for failure; nothing here logs, locks or keeps state.
#include "proto/ipc_proto.h"

#include <cstdlib>
#include <cstring>

namespace
{

// The headers carry the body size in a 32-bit payload_len, so a larger body could not be
// described. The request and response encoders check against this before casting the size down.
constexpr uint64_t max_payload_bytes = UINT32_MAX;
// Wire size of one batch entry: 8 bytes of handle_id plus 4 of ref_delta. It counts packed bytes,
// so it must not be replaced by sizeof(tarn_add_ref_item), which may include padding.
constexpr size_t batch_entry_bytes = 12;

// Field helpers: each checks that n bytes remain, copies, and advances cursor and count
// together. On failure nothing is copied and nothing moves.
bool write_bytes(uint8_t **cur, size_t *remaining, const void *src, size_t n)
{
    if (*remaining < n) {
        return false;
    }
    // A zero-length run may come with a null src, and memcpy must not be given a null pointer even
    // for 0 bytes.
    if (n > 0) {
        memcpy(*cur, src, n);
    }
    *cur += n;
    *remaining -= n;
    return true;
}

// Mirror of write_bytes. A short buffer leaves dst unwritten, so callers must not use dst after
// false.
bool read_bytes(const uint8_t **cur, size_t *remaining, void *dst, size_t n)
{
    if (*remaining < n) {
        return false;
    }
    if (n > 0) {
        memcpy(dst, *cur, n);
    }
    *cur += n;
    *remaining -= n;
    return true;
}

// Integers go through explicit byte shifts so the format is little-endian on any host.
bool write_u64(uint8_t **cur, size_t *remaining, uint64_t v)
{
    uint8_t b[8];
    // Byte i takes bits 8*i to 8*i+7, lowest first: 0x0102 becomes 02 01 followed by six zero
    // bytes.
    for (int i = 0; i < 8; i++) {
        b[i] = static_cast<uint8_t>(v >> (8 * i));
    }
    // The integer goes out in one checked copy, so a buffer that is too short never receives part
    // of it.
    return write_bytes(cur, remaining, b, sizeof(b));
}

bool write_u32(uint8_t **cur, size_t *remaining, uint32_t v)
{
    uint8_t b[4];
    for (int i = 0; i < 4; i++) {
        b[i] = static_cast<uint8_t>(v >> (8 * i));
    }
    return write_bytes(cur, remaining, b, sizeof(b));
}

// Negative values travel as their two's complement pattern: -5 becomes 0xFFFFFFFB, written as FB
// FF FF FF.
bool write_s32(uint8_t **cur, size_t *remaining, int32_t v)
{
    return write_u32(cur, remaining, static_cast<uint32_t>(v));
}

// Stores to *v only after all eight bytes were read, so a failed read leaves the destination as it
// was.
bool read_u64(const uint8_t **cur, size_t *remaining, uint64_t *v)
{
    uint8_t b[8];
    if (!read_bytes(cur, remaining, b, sizeof(b))) {
        return false;
    }
    uint64_t out = 0;
    for (int i = 0; i < 8; i++) {
        // The cast must come before the shift. A uint8_t promotes to int, which is too narrow for
        // shifts of 32 to 56 bits.
        out |= static_cast<uint64_t>(b[i]) << (8 * i);
    }
    *v = out;
    return true;
}

bool read_u32(const uint8_t **cur, size_t *remaining, uint32_t *v)
{
    uint8_t b[4];
    if (!read_bytes(cur, remaining, b, sizeof(b))) {
        return false;
    }
    uint32_t out = 0;
    for (int i = 0; i < 4; i++) {
        // Cast first here too: a byte of 0x80 or more shifted left by 24 as a signed int would
        // reach the sign bit.
        out |= static_cast<uint32_t>(b[i]) << (8 * i);
    }
    *v = out;
    return true;
}

bool read_s32(const uint8_t **cur, size_t *remaining, int32_t *v)
{
    // Reads the unsigned pattern and casts it back, undoing write_s32: 0xFFFFFFFB becomes -5
    // again.
    uint32_t u;
    if (!read_u32(cur, remaining, &u)) {
        return false;
    }
    *v = static_cast<int32_t>(u);
    return true;
}

// Encoder and decoder for bodies made only of 64-bit fields, in the order given.
size_t write_u64_fields(uint8_t *buf, size_t len, const uint64_t *fields, size_t count)
{
    uint8_t *cur = buf;
    size_t remaining = len;
    // Running out of room at a later field returns 0 with the earlier fields already in buf, so
    // after a failure the buffer's contents mean nothing.
    for (size_t i = 0; i < count; i++) {
        if (!write_u64(&cur, &remaining, fields[i])) {
            return 0;
        }
    }
    // The result is 8 times count, for example 24 for the three fields of a READ request. Since 0
    // means failure, count must be at least 1.
    return static_cast<size_t>(cur - buf);
}

// Takes an array of destination addresses, because each decoded value lands in a different member
// of the caller's record. If the input ends early, the members before that point have already been
// overwritten.
size_t read_u64_fields(const uint8_t *buf, size_t len, uint64_t *const *fields, size_t count)
{
    const uint8_t *cur = buf;
    size_t remaining = len;
    for (size_t i = 0; i < count; i++) {
        if (!read_u64(&cur, &remaining, fields[i])) {
            return 0;
        }
    }
    // Bytes after the last field are not an error here. The message decoders compare this result
    // with payload_len and refuse a body that is too long.
    return static_cast<size_t>(cur - buf);
}

} // namespace

// ---- headers ----

size_t tarn_serialize_req_header(const tarn_req_header *hdr, uint8_t *buf, size_t buf_len)
{
    if (hdr == nullptr || buf == nullptr) {
        return 0;
    }
    uint8_t *cur = buf;
    size_t remaining = buf_len;
    // The order of these calls is the wire order, and || stops at the first write that does not
    // fit. Changing the order changes the format, and the decoder has to change with it.
    if (!write_u32(&cur, &remaining, hdr->opcode) ||
        !write_u32(&cur, &remaining, hdr->payload_len)) {
        return 0;
    }
    return static_cast<size_t>(cur - buf);
}

// Reads only the first 8 bytes, so the caller may pass a buffer that already holds the body or
// further messages.
size_t tarn_deserialize_req_header(const uint8_t *buf, size_t buf_len, tarn_req_header *hdr)
{
    if (hdr == nullptr || buf == nullptr) {
        return 0;
    }
    const uint8_t *cur = buf;
    size_t remaining = buf_len;
    // With 6 bytes given, opcode is stored, payload_len is not, and the result is 0. The record is
    // usable only after a non-zero result.
    if (!read_u32(&cur, &remaining, &hdr->opcode) ||
        !read_u32(&cur, &remaining, &hdr->payload_len)) {
        return 0;
    }
    return static_cast<size_t>(cur - buf);
}

size_t tarn_serialize_resp_header(const tarn_resp_header *hdr, uint8_t *buf, size_t buf_len)
{
    if (hdr == nullptr || buf == nullptr) {
        return 0;
    }
    uint8_t *cur = buf;
    size_t remaining = buf_len;
    // Twelve bytes: opcode, then the signed status, then payload_len. Status goes through
    // write_s32 so that negative values survive the trip.
    if (!write_u32(&cur, &remaining, hdr->opcode) || !write_s32(&cur, &remaining, hdr->status) ||
        !write_u32(&cur, &remaining, hdr->payload_len)) {
        return 0;
    }
    return static_cast<size_t>(cur - buf);
}

size_t tarn_deserialize_resp_header(const uint8_t *buf, size_t buf_len, tarn_resp_header *hdr)
{
    if (hdr == nullptr || buf == nullptr) {
        return 0;
    }
    const uint8_t *cur = buf;
    size_t remaining = buf_len;
    // Must read in the same order and widths as tarn_serialize_resp_header writes. Fields before a
    // short read are already stored when it returns 0.
    if (!read_u32(&cur, &remaining, &hdr->opcode) || !read_s32(&cur, &remaining, &hdr->status) ||
        !read_u32(&cur, &remaining, &hdr->payload_len)) {
        return 0;
    }
    return static_cast<size_t>(cur - buf);
}

// ---- fixed-size bodies ----

#define TARN_U64_BODY_ENCODER(name, type, ...)                                                     \
    size_t tarn_serialize_##name(const type *b, uint8_t *buf, size_t buf_len)                      \
    {                                                                                              \
        if (b == nullptr || buf == nullptr) {                                                      \
            return 0;                                                                              \
        }                                                                                          \
        const uint64_t fields[] = {__VA_ARGS__};                                                   \
        return write_u64_fields(buf, buf_len, fields, sizeof(fields) / sizeof(fields[0]));         \
    }

// Only the encoders are generated: the field list reads the record; decoders list addresses.
TARN_U64_BODY_ENCODER(req_create, tarn_req_create_body, b->size_hint)
TARN_U64_BODY_ENCODER(req_open, tarn_req_open_body, b->blob_id)
TARN_U64_BODY_ENCODER(req_read, tarn_req_read_body, b->handle_id, b->offset, b->length)
TARN_U64_BODY_ENCODER(req_resize, tarn_req_resize_body, b->handle_id, b->new_size)
TARN_U64_BODY_ENCODER(req_sync_md, tarn_req_sync_md_body, b->handle_id)
TARN_U64_BODY_ENCODER(req_close, tarn_req_close_body, b->handle_id)
TARN_U64_BODY_ENCODER(req_delete, tarn_req_delete_body, b->blob_id)
TARN_U64_BODY_ENCODER(resp_create, tarn_resp_create_body, b->blob_id, b->handle_id)
TARN_U64_BODY_ENCODER(resp_open, tarn_resp_open_body, b->handle_id, b->size)
TARN_U64_BODY_ENCODER(resp_write, tarn_resp_write_body, b->bytes_written)
#undef TARN_U64_BODY_ENCODER

#define TARN_U64_BODY_DECODER(name, type, ...)                                                     \
    size_t tarn_deserialize_##name(const uint8_t *buf, size_t buf_len, type *b)                    \
    {                                                                                              \
        if (b == nullptr || buf == nullptr) {                                                      \
            return 0;                                                                              \
        }                                                                                          \
        uint64_t *const fields[] = {__VA_ARGS__};                                                  \
        return read_u64_fields(buf, buf_len, fields, sizeof(fields) / sizeof(fields[0]));          \
    }

TARN_U64_BODY_DECODER(req_create, tarn_req_create_body, &b->size_hint)
TARN_U64_BODY_DECODER(req_open, tarn_req_open_body, &b->blob_id)
TARN_U64_BODY_DECODER(req_read, tarn_req_read_body, &b->handle_id, &b->offset, &b->length)
TARN_U64_BODY_DECODER(req_resize, tarn_req_resize_body, &b->handle_id, &b->new_size)
TARN_U64_BODY_DECODER(req_sync_md, tarn_req_sync_md_body, &b->handle_id)
TARN_U64_BODY_DECODER(req_close, tarn_req_close_body, &b->handle_id)
TARN_U64_BODY_DECODER(req_delete, tarn_req_delete_body, &b->blob_id)
TARN_U64_BODY_DECODER(resp_create, tarn_resp_create_body, &b->blob_id, &b->handle_id)
TARN_U64_BODY_DECODER(resp_open, tarn_resp_open_body, &b->handle_id, &b->size)
TARN_U64_BODY_DECODER(resp_write, tarn_resp_write_body, &b->bytes_written)
#undef TARN_U64_BODY_DECODER

size_t tarn_serialize_req_add_ref(const tarn_req_add_ref_body *b, uint8_t *buf, size_t buf_len)
{
    if (b == nullptr || buf == nullptr) {
        return 0;
    }
    uint8_t *cur = buf;
    size_t remaining = buf_len;
    // Written by hand because the record mixes widths, while the generated encoders handle only
    // 64-bit fields. The body is 12 bytes, 8 for the handle and 4 for the delta, with no padding
    // between or after them.
    if (!write_u64(&cur, &remaining, b->handle_id) || !write_u32(&cur, &remaining, b->ref_delta)) {
        return 0;
    }
    return static_cast<size_t>(cur - buf);
}

size_t tarn_deserialize_req_add_ref(const uint8_t *buf, size_t buf_len, tarn_req_add_ref_body *b)
{
    if (b == nullptr || buf == nullptr) {
        return 0;
    }
    const uint8_t *cur = buf;
    size_t remaining = buf_len;
    // On a short buffer handle_id may already be set while ref_delta is not, so the record counts
    // only when the result is 12.
    if (!read_u64(&cur, &remaining, &b->handle_id) || !read_u32(&cur, &remaining, &b->ref_delta)) {
        return 0;
    }
    return static_cast<size_t>(cur - buf);
}

// ---- bodies with a byte run: WRITE request, READ response ----

size_t tarn_serialize_req_write(const tarn_req_write_body *b, uint8_t *buf, size_t buf_len)
{
    if (b == nullptr || buf == nullptr) {
        return 0;
    }
    // A null data pointer is accepted only for an empty write. This is checked before anything is
    // written to buf.
    if (b->length != 0 && b->data == nullptr) {
        return 0;
    }
    uint8_t *cur = buf;
    size_t remaining = buf_len;
    // The fixed part takes 8 + 8 + 8 + 4 = 28 bytes, and the data follows directly.
    if (!write_u64(&cur, &remaining, b->handle_id) || !write_u64(&cur, &remaining, b->offset) ||
        !write_u64(&cur, &remaining, b->length) || !write_u32(&cur, &remaining, b->flags)) {
        return 0;
    }
    // An empty write is a valid body of 28 bytes, so its result cannot be mistaken for the failure
    // value 0.
    if (b->length == 0) {
        return static_cast<size_t>(cur - buf);
    }
    // The 64-bit length is compared with the room left before it is passed as a size_t. Where
    // size_t has 32 bits, a length of 2^32 + 4 would otherwise shrink to 4 and pass the check
    // inside write_bytes.
    if (remaining < b->length || !write_bytes(&cur, &remaining, b->data, b->length)) {
        return 0;
    }
    return static_cast<size_t>(cur - buf);
}

// Copies the n bytes at the cursor into a fresh allocation; null when it cannot be made.
static uint8_t *copy_run(const uint8_t **cur, size_t *remaining, size_t n)
{
    // Callers pass n above 0, so a null result here means the allocation failed. The copy comes
    // from malloc, and whoever ends up holding the record must release it with free.
    auto *copy = static_cast<uint8_t *>(malloc(n));
    if (copy == nullptr) {
        return nullptr;
    }
    // The result needs no check because both callers have already made sure that at least n bytes
    // remain. A new caller must do the same, or the copy would be returned unfilled.
    read_bytes(cur, remaining, copy, n);
    return copy;
}

size_t tarn_deserialize_req_write(const uint8_t *buf, size_t buf_len, tarn_req_write_body *b)
{
    if (b == nullptr || buf == nullptr) {
        return 0;
    }
    // Cleared before any read, so each failure below leaves data null and a caller can pass it to
    // free. A buffer the record held before the call is not released.
    b->data = nullptr;
    b->flags = 0;
    const uint8_t *cur = buf;
    size_t remaining = buf_len;
    if (!read_u64(&cur, &remaining, &b->handle_id) || !read_u64(&cur, &remaining, &b->offset) ||
        !read_u64(&cur, &remaining, &b->length) || !read_u32(&cur, &remaining, &b->flags)) {
        return 0;
    }
    // The length comes from the message, so it is checked before memory is reserved for it: a
    // length of 100 with 50 bytes left is refused without an allocation.
    if (remaining < b->length) {
        return 0;
    }
    // For length 0 data stays null and the body still succeeds with 28 bytes, so a null pointer
    // alone does not mean failure.
    if (b->length > 0) {
        b->data = copy_run(&cur, &remaining, b->length);
        if (b->data == nullptr) {
            return 0;
        }
    }
    return static_cast<size_t>(cur - buf);
}

size_t tarn_serialize_resp_read(const tarn_resp_read_body *b, uint8_t *buf, size_t buf_len)
{
    if (b == nullptr || buf == nullptr) {
        return 0;
    }
    // Same rule as for the WRITE request: null data is valid only together with length 0.
    if (b->length != 0 && b->data == nullptr) {
        return 0;
    }
    uint8_t *cur = buf;
    size_t remaining = buf_len;
    // The body is an 8-byte length followed by that many bytes, so 5 bytes of data make a 13-byte
    // body.
    if (!write_u64(&cur, &remaining, b->length)) {
        return 0;
    }
    // An empty read still yields the 8 length bytes, which keeps its size distinct from the
    // failure value 0.
    if (b->length == 0) {
        return static_cast<size_t>(cur - buf);
    }
    if (remaining < b->length || !write_bytes(&cur, &remaining, b->data, b->length)) {
        return 0;
    }
    return static_cast<size_t>(cur - buf);
}

size_t tarn_deserialize_resp_read(const uint8_t *buf, size_t buf_len, tarn_resp_read_body *b)
{
    if (b == nullptr || buf == nullptr) {
        return 0;
    }
    // As in the WRITE decoder, clearing data first keeps the pointer null on each failing path,
    // while length may already hold the value that was read.
    b->data = nullptr;
    const uint8_t *cur = buf;
    size_t remaining = buf_len;
    if (!read_u64(&cur, &remaining, &b->length)) {
        return 0;
    }
    if (remaining < b->length) {
        return 0;
    }
    // The bytes are copied, so the record does not depend on buf once this returns. The caller
    // owns the copy and frees it.
    if (b->length > 0) {
        b->data = copy_run(&cur, &remaining, b->length);
        if (b->data == nullptr) {
            return 0;
        }
    }
    return static_cast<size_t>(cur - buf);
}

// ---- ADD_REF_BATCH request body ----

size_t tarn_serialize_req_add_ref_batch(const tarn_req_add_ref_batch_body *b, uint8_t *buf,
                                        size_t buf_len)
{
    if (b == nullptr || buf == nullptr) {
        return 0;
    }
    // Items may be null only for an empty batch, which the loop below never dereferences.
    if (b->item_count != 0 && b->items == nullptr) {
        return 0;
    }
    uint8_t *cur = buf;
    size_t remaining = buf_len;
    if (!write_u32(&cur, &remaining, b->item_count)) {
        return 0;
    }
    // The body is a 4-byte count and 12 bytes per entry, so three entries take 40 bytes. When room
    // runs out midway, the count and earlier entries are already in buf, but the result is 0.
    for (uint32_t i = 0; i < b->item_count; i++) {
        if (!write_u64(&cur, &remaining, b->items[i].handle_id) ||
            !write_u32(&cur, &remaining, b->items[i].ref_delta)) {
            return 0;
        }
    }
    return static_cast<size_t>(cur - buf);
}

size_t tarn_deserialize_req_add_ref_batch(const uint8_t *buf, size_t buf_len,
                                          tarn_req_add_ref_batch_body *b)
{
    if (b == nullptr || buf == nullptr) {
        return 0;
    }
    // Both members are reset so that a record from an earlier decode cannot leave a stale pointer
    // or count behind. An array it still owned is not freed here.
    b->items = nullptr;
    b->item_count = 0;
    const uint8_t *cur = buf;
    size_t remaining = buf_len;
    if (!read_u32(&cur, &remaining, &b->item_count)) {
        return 0;
    }
    // An empty batch is valid: 4 bytes are consumed and items stays null.
    if (b->item_count == 0) {
        return static_cast<size_t>(cur - buf);
    }
    // The count comes from the client: a count whose entries cannot fit in the bytes given
    // is refused before the array is allocated, so a 12-byte message cannot make the daemon
    // reserve tens of gigabytes. The result is the same 0 the entry loop would reach.
    if (remaining / batch_entry_bytes < b->item_count) {
        // With 30 bytes left, 30 / 12 gives 2, so a count of 3 ends here. Dividing keeps the
        // comparison free of the overflow that count times 12 could cause in a 32-bit size_t. The
        // count stays in the record with items null, so it must not be used after a 0 result.
        return 0;
    }
    // The array is sized by the in-memory struct, not by the 12 wire bytes, and entries are
    // decoded one by one because the two layouts may differ.
    auto *items =
        static_cast<tarn_add_ref_item *>(calloc(b->item_count, sizeof(tarn_add_ref_item)));
    if (items == nullptr) {
        return 0;
    }
    for (uint32_t i = 0; i < b->item_count; i++) {
        if (!read_u64(&cur, &remaining, &items[i].handle_id) ||
            !read_u32(&cur, &remaining, &items[i].ref_delta)) {
            // The array is still held only by the local pointer, so it has to be freed before
            // leaving.
            free(items);
            return 0;
        }
    }
    // Ownership passes to the record only once each entry has been decoded. The caller releases
    // the array with free.
    b->items = items;
    return static_cast<size_t>(cur - buf);
}

// ---- empty response bodies ----

size_t tarn_serialize_resp_resize(uint8_t *, size_t)
{
    // For the empty bodies in this group 0 is the real size and not a failure. The response
    // encoder and decoder below do not call these functions; they consult tarn_resp_has_body
    // instead.
    return 0;
}
size_t tarn_deserialize_resp_resize(const uint8_t *, size_t)
{
    return 0;
}
size_t tarn_serialize_resp_sync_md(uint8_t *, size_t)
{
    return 0;
}
size_t tarn_deserialize_resp_sync_md(const uint8_t *, size_t)
{
    return 0;
}
size_t tarn_serialize_resp_close(uint8_t *, size_t)
{
    return 0;
}
size_t tarn_deserialize_resp_close(const uint8_t *, size_t)
{
    return 0;
}
size_t tarn_serialize_resp_delete(uint8_t *, size_t)
{
    return 0;
}
size_t tarn_deserialize_resp_delete(const uint8_t *, size_t)
{
    return 0;
}

// ---- requests ----

// Encodes the request's body for its opcode at buf; the body's size, or 0.
static size_t serialize_req_body(const tarn_req *req, uint8_t *buf, size_t len)
{
    // Each case builds a small body record on the stack. Pointers in it are borrowed from the
    // request, so nothing is copied or owned before the bytes reach buf.
    switch (req->opcode) {
    case TARN_OP_CREATE: {
        tarn_req_create_body b = {req->size_hint};
        return tarn_serialize_req_create(&b, buf, len);
    }
    case TARN_OP_OPEN: {
        tarn_req_open_body b = {req->blob_id};
        return tarn_serialize_req_open(&b, buf, len);
    }
    case TARN_OP_READ: {
        tarn_req_read_body b = {req->handle_id, req->offset, req->length};
        return tarn_serialize_req_read(&b, buf, len);
    }
    case TARN_OP_WRITE: {
        // The initialiser is positional: handle_id, offset, length, flags, data. Reordering the
        // members of the body struct would silently swap values here.
        tarn_req_write_body b = {req->handle_id, req->offset, req->length, req->write_flags,
                                 req->data};
        return tarn_serialize_req_write(&b, buf, len);
    }
    case TARN_OP_RESIZE: {
        // RESIZE has no field of its own in the request: the new size travels in size_hint, the
        // member CREATE also uses. The decoder maps it back the same way.
        tarn_req_resize_body b = {req->handle_id, req->size_hint};
        return tarn_serialize_req_resize(&b, buf, len);
    }
    case TARN_OP_SYNC_MD: {
        tarn_req_sync_md_body b = {req->handle_id};
        return tarn_serialize_req_sync_md(&b, buf, len);
    }
    case TARN_OP_CLOSE: {
        tarn_req_close_body b = {req->handle_id};
        return tarn_serialize_req_close(&b, buf, len);
    }
    case TARN_OP_DELETE: {
        tarn_req_delete_body b = {req->blob_id};
        return tarn_serialize_req_delete(&b, buf, len);
    }
    case TARN_OP_ADD_REF: {
        tarn_req_add_ref_body b = {req->handle_id, req->ref_delta};
        return tarn_serialize_req_add_ref(&b, buf, len);
    }
    case TARN_OP_ADD_REF_BATCH: {
        tarn_req_add_ref_batch_body b = {req->add_ref_count, req->add_ref_items};
        return tarn_serialize_req_add_ref_batch(&b, buf, len);
    }
    default: // RESET_BLOBSTORE: empty body
        return 0;
    }
}

size_t tarn_serialize_req(const tarn_req *req, uint8_t *buf, size_t buf_len)
{
    // The size check also protects the subtraction below, which would wrap to a huge length if
    // buf_len were smaller than the header.
    if (req == nullptr || buf == nullptr || !tarn_opcode_valid(req->opcode) ||
        buf_len < TARN_REQ_HEADER_SIZE) {
        return 0;
    }
    // The body is encoded in place behind the space for the header, because its size is known only
    // afterwards.
    size_t body =
        serialize_req_body(req, buf + TARN_REQ_HEADER_SIZE, buf_len - TARN_REQ_HEADER_SIZE);
    // Only RESET_BLOBSTORE has an empty body, so for the other opcodes 0 means that the encoder
    // failed.
    if (body == 0 && req->opcode != TARN_OP_RESET_BLOBSTORE) {
        return 0;
    }
    // Reached by a WRITE whose 28 fixed bytes plus data pass the 32-bit limit. Without it the cast
    // below would drop the high bits and announce too short a body.
    if (body > max_payload_bytes) {
        return 0;
    }
    // The header goes last, so a failure leaves the buffer's first 8 bytes as they were.
    tarn_req_header hdr = {req->opcode, static_cast<uint32_t>(body)};
    // This cannot fail here: the pointers are not null and the room for the header was checked at
    // the top.
    tarn_serialize_req_header(&hdr, buf, buf_len);
    return TARN_REQ_HEADER_SIZE + body;
}

// Decodes the body of req->opcode from exactly len bytes into req. On any refusal frees what
// the body decoder allocated and returns false, leaving req's pointers null.
static bool deserialize_req_body(const uint8_t *body, uint32_t len, tarn_req *req)
{
    size_t got = 0;
    switch (req->opcode) {
    case TARN_OP_CREATE: {
        // The body record starts zeroed in each case, because its values are copied into req
        // before got is checked. A short body then copies zeros instead of uninitialised memory.
        tarn_req_create_body b{};
        got = tarn_deserialize_req_create(body, len, &b);
        req->size_hint = b.size_hint;
        break;
    }
    case TARN_OP_OPEN: {
        tarn_req_open_body b{};
        got = tarn_deserialize_req_open(body, len, &b);
        req->blob_id = b.blob_id;
        break;
    }
    case TARN_OP_READ: {
        tarn_req_read_body b{};
        got = tarn_deserialize_req_read(body, len, &b);
        req->handle_id = b.handle_id;
        req->offset = b.offset;
        req->length = b.length;
        break;
    }
    case TARN_OP_WRITE: {
        tarn_req_write_body b{};
        got = tarn_deserialize_req_write(body, len, &b);
        req->handle_id = b.handle_id;
        req->offset = b.offset;
        req->length = b.length;
        req->write_flags = b.flags;
        // Ownership of the copied bytes moves to req, and the check after the switch relies on
        // that to free them when the body is refused.
        req->data = b.data;
        break;
    }
    case TARN_OP_RESIZE: {
        tarn_req_resize_body b{};
        got = tarn_deserialize_req_resize(body, len, &b);
        req->handle_id = b.handle_id;
        // The new size is stored in size_hint, matching what serialize_req_body reads for RESIZE.
        req->size_hint = b.new_size;
        break;
    }
    case TARN_OP_SYNC_MD: {
        tarn_req_sync_md_body b{};
        got = tarn_deserialize_req_sync_md(body, len, &b);
        req->handle_id = b.handle_id;
        break;
    }
    case TARN_OP_CLOSE: {
        tarn_req_close_body b{};
        got = tarn_deserialize_req_close(body, len, &b);
        req->handle_id = b.handle_id;
        break;
    }
    case TARN_OP_DELETE: {
        tarn_req_delete_body b{};
        got = tarn_deserialize_req_delete(body, len, &b);
        req->blob_id = b.blob_id;
        break;
    }
    case TARN_OP_ADD_REF: {
        tarn_req_add_ref_body b{};
        got = tarn_deserialize_req_add_ref(body, len, &b);
        req->handle_id = b.handle_id;
        req->ref_delta = b.ref_delta;
        break;
    }
    case TARN_OP_ADD_REF_BATCH: {
        tarn_req_add_ref_batch_body b{};
        got = tarn_deserialize_req_add_ref_batch(body, len, &b);
        req->add_ref_count = b.item_count;
        req->add_ref_items = b.items;
        break;
    }
    // RESET_BLOBSTORE is handled by the caller before this function, so it has no case here. A new
    // opcode with a body needs one here and in serialize_req_body.
    default:
        return false;
    }
    // The body must use up payload_len exactly. A CREATE with payload_len 12 decodes 8 bytes and
    // is refused, so trailing bytes are not silently ignored.
    if (got == 0 || got != len) {
        // The caller cleared req before decoding, so these pointers are either null or were set in
        // the switch above. Calling this with a record that holds other memory would free that
        // memory.
        free(req->data);
        free(req->add_ref_items);
        // The opcode survives the reset, so the caller can still tell which kind of request was
        // refused.
        uint32_t opcode = req->opcode;
        *req = tarn_req{};
        req->opcode = opcode;
        return false;
    }
    return true;
}

size_t tarn_deserialize_req_fields(const uint8_t *buf, size_t buf_len, tarn_req *req)
{
    if (buf == nullptr || req == nullptr) {
        return 0;
    }
    tarn_req_header hdr{};
    // Too few bytes for a header and an unknown opcode both return 0 before req is touched.
    if (tarn_deserialize_req_header(buf, buf_len, &hdr) == 0 || !tarn_opcode_valid(hdr.opcode)) {
        return 0;
    }
    // The sum is made in 64 bits. In 32 bits a payload_len of 0xFFFFFFFF plus 8 would wrap to 7,
    // and a short buffer would look complete.
    const uint64_t message_bytes = uint64_t{TARN_REQ_HEADER_SIZE} + hdr.payload_len;
    if (buf_len < message_bytes) {
        return 0; // not complete yet; the record is untouched
    }
    *req = tarn_req{};
    // The record was just overwritten without freeing what it held, so a caller that reuses one
    // must release its buffers first.
    req->opcode = hdr.opcode;
    if (hdr.opcode == TARN_OP_RESET_BLOBSTORE) {
        // A reset must not carry a payload; one that does is refused with only the opcode set in
        // the record.
        return hdr.payload_len == 0 ? TARN_REQ_HEADER_SIZE : 0;
    }
    // The decoder is given payload_len and not the rest of the buffer, so a second message behind
    // this one is neither read nor counted.
    if (!deserialize_req_body(buf + TARN_REQ_HEADER_SIZE, hdr.payload_len, req)) {
        return 0;
    }
    // For a READ this tells the caller that data is still null and a destination has yet to be
    // provided. tarn_deserialize_req provides it at once and clears the flag.
    req->read_dest_deferred = req->opcode == TARN_OP_READ ? 1 : 0;
    return static_cast<size_t>(message_bytes);
}

size_t tarn_deserialize_req(const uint8_t *buf, size_t buf_len, tarn_req *req)
{
    const size_t consumed = tarn_deserialize_req_fields(buf, buf_len, req);
    // The consumed test comes first because after a 0 result req may be null or hold values from
    // before the call.
    if (consumed > 0 && req->opcode == TARN_OP_READ) {
        // The destination has the client's length, unbounded here: the engine refuses reads it
        // cannot serve. malloc(0) may return null, so length 0 gets one byte to stay non-null.
        // A failed allocation leaves data null and the request still decodes.
        req->read_dest_deferred = 0;
        req->data = static_cast<uint8_t *>(malloc(req->length > 0 ? req->length : 1));
    }
    return consumed;
}

// ---- responses ----

static size_t serialize_resp_body(const tarn_resp *resp, uint8_t *buf, size_t len)
{
    switch (resp->opcode) {
    case TARN_OP_CREATE: {
        tarn_resp_create_body b = {resp->blob_id, resp->handle_id};
        return tarn_serialize_resp_create(&b, buf, len);
    }
    case TARN_OP_OPEN: {
        tarn_resp_open_body b = {resp->handle_id, resp->size};
        return tarn_serialize_resp_open(&b, buf, len);
    }
    case TARN_OP_READ: {
        // The data pointer is only borrowed for the encoding; the response keeps its buffer.
        tarn_resp_read_body b = {resp->length, resp->data};
        return tarn_serialize_resp_read(&b, buf, len);
    }
    case TARN_OP_WRITE: {
        tarn_resp_write_body b = {resp->bytes_written};
        return tarn_serialize_resp_write(&b, buf, len);
    }
    default:
        return 0;
    }
}

size_t tarn_serialize_resp(const tarn_resp *resp, uint8_t *buf, size_t buf_len)
{
    if (resp == nullptr || buf == nullptr || !tarn_opcode_valid(resp->opcode) ||
        buf_len < TARN_RESP_HEADER_SIZE) {
        return 0;
    }
    // Stays 0 when tarn_resp_has_body says there is none, and the message is then the header
    // alone.
    size_t body = 0;
    if (tarn_resp_has_body(resp->opcode, resp->status)) {
        body =
            serialize_resp_body(resp, buf + TARN_RESP_HEADER_SIZE, buf_len - TARN_RESP_HEADER_SIZE);
        // The four bodies encoded here are at least 8 bytes long, even a READ of length 0, so 0
        // can only mean failure.
        if (body == 0) {
            return 0;
        }
    }
    // A READ body is 8 bytes plus the data, so data close to 4 GiB would no longer fit
    // payload_len.
    if (body > max_payload_bytes) {
        return 0;
    }
    tarn_resp_header hdr = {resp->opcode, resp->status, static_cast<uint32_t>(body)};
    // Written after the body, so a failure above leaves the header bytes of buf unchanged.
    tarn_serialize_resp_header(&hdr, buf, buf_len);
    return TARN_RESP_HEADER_SIZE + body;
}

// Decodes a success body of resp->opcode from exactly len bytes into resp; false (with
// nothing left allocated) when it is refused.
static bool deserialize_resp_body(const uint8_t *body, uint32_t len, tarn_resp *resp)
{
    size_t got = 0;
    switch (resp->opcode) {
    case TARN_OP_CREATE: {
        // Zeroed for the same reason as in deserialize_req_body: the values are copied before the
        // size is checked.
        tarn_resp_create_body b{};
        got = tarn_deserialize_resp_create(body, len, &b);
        resp->blob_id = b.blob_id;
        resp->handle_id = b.handle_id;
        break;
    }
    case TARN_OP_OPEN: {
        tarn_resp_open_body b{};
        got = tarn_deserialize_resp_open(body, len, &b);
        resp->handle_id = b.handle_id;
        resp->size = b.size;
        break;
    }
    case TARN_OP_READ: {
        tarn_resp_read_body b{};
        got = tarn_deserialize_resp_read(body, len, &b);
        resp->length = b.length;
        // The copy made by the body decoder now belongs to resp, which is how the refusal path
        // below finds it.
        resp->data = b.data;
        break;
    }
    case TARN_OP_WRITE: {
        tarn_resp_write_body b{};
        got = tarn_deserialize_resp_write(body, len, &b);
        resp->bytes_written = b.bytes_written;
        break;
    }
    // Opcodes without a body decoder end here before anything was allocated, so there is nothing
    // to free.
    default:
        return false;
    }
    // Both a short body and one with bytes left over are refused, so got must equal payload_len.
    if (got == 0 || got != len) {
        free(resp->data);
        // Opcode and status came from the header and stay valid, so they are kept while the partly
        // decoded body fields are cleared.
        uint32_t opcode = resp->opcode;
        int32_t status = resp->status;
        *resp = tarn_resp{};
        resp->opcode = opcode;
        resp->status = status;
        return false;
    }
    return true;
}

size_t tarn_deserialize_resp(const uint8_t *buf, size_t buf_len, tarn_resp *resp)
{
    if (buf == nullptr || resp == nullptr) {
        return 0;
    }
    tarn_resp_header hdr{};
    if (tarn_deserialize_resp_header(buf, buf_len, &hdr) == 0 || !tarn_opcode_valid(hdr.opcode)) {
        return 0;
    }
    // Added in 64 bits, as for requests, so that a large payload_len cannot wrap to a small total.
    const uint64_t message_bytes = uint64_t{TARN_RESP_HEADER_SIZE} + hdr.payload_len;
    // The message is still incomplete. The record has not been touched, and the caller can try
    // again with more bytes.
    if (buf_len < message_bytes) {
        return 0;
    }
    *resp = tarn_resp{};
    resp->opcode = hdr.opcode;
    resp->status = hdr.status;
    // When no body is expected for this opcode and status, payload_len must be 0. Otherwise the
    // result is 0, although opcode and status are already stored.
    if (!tarn_resp_has_body(hdr.opcode, hdr.status)) {
        return hdr.payload_len == 0 ? TARN_RESP_HEADER_SIZE : 0;
    }
    if (!deserialize_resp_body(buf + TARN_RESP_HEADER_SIZE, hdr.payload_len, resp)) {
        return 0;
    }
    // The total lets the caller advance to the next message in its buffer. After a READ with data,
    // the caller also has to free resp->data.
    return static_cast<size_t>(message_bytes);
}
