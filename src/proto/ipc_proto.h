/*
 * tarn's request/response records and their little-endian wire codec.
 *
 * A request on the wire is an 8-byte header (opcode u32, payload_len u32) followed by exactly
 * payload_len body bytes; a response is a 12-byte header (opcode u32, status s32, payload_len
 * u32) followed by its body. docs/wire-format.md describes every byte.
 *
 * Every encoder and decoder returns the number of bytes written or consumed, and 0 for any
 * failure. A decoder's 0 also means "not complete yet": callers cannot tell the two apart. The
 * codec keeps no state and takes no lock; any thread may call it. Everything a decoder
 * allocates is made with malloc/calloc and belongs to the caller on success (free() it); a
 * refused message leaves nothing allocated.
 *
 * The header compiles as C (gnu11) and C++.
 */
#ifndef TARN_PROTO_IPC_PROTO_H
#define TARN_PROTO_IPC_PROTO_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Request kinds; on the wire and in the records an opcode is an unsigned 32-bit value. */
typedef enum tarn_opcode {
    TARN_OP_CREATE = 1,
    TARN_OP_OPEN = 2,
    TARN_OP_READ = 3,
    TARN_OP_WRITE = 4,
    TARN_OP_RESIZE = 5,
    TARN_OP_SYNC_MD = 6,
    TARN_OP_CLOSE = 7,
    TARN_OP_DELETE = 8,
    TARN_OP_ADD_REF = 9,
    TARN_OP_ADD_REF_BATCH = 10,
    TARN_OP_RESET_BLOBSTORE = 11,
} tarn_opcode;

/* The opcodes are exactly TARN_OP_FIRST..TARN_OP_LAST; a new one takes the next value and
 * becomes TARN_OP_LAST (docs/contributing.md lists the rest of what it touches). */
#define TARN_OP_FIRST TARN_OP_CREATE
#define TARN_OP_LAST TARN_OP_RESET_BLOBSTORE

/* Whether `op` names a request kind. */
static inline bool tarn_opcode_valid(uint32_t op)
{
    return op >= TARN_OP_FIRST && op <= TARN_OP_LAST;
}

/* Whether the answer to `op` with `status` carries a body: only a successful CREATE, OPEN,
 * READ or WRITE does; every other answer is its header alone. */
static inline bool tarn_resp_has_body(uint32_t op, int32_t status)
{
    if (status != 0) {
        return false;
    }
    switch (op) {
    case TARN_OP_CREATE:
    case TARN_OP_OPEN:
    case TARN_OP_READ:
    case TARN_OP_WRITE:
        return true;
    default:
        return false;
    }
}

#define TARN_REQ_HEADER_SIZE 8u
#define TARN_RESP_HEADER_SIZE 12u

/* Defined by the reactor (daemon/ipc_reactor.h) and the engine's handle table. */
typedef struct tarn_conn tarn_conn;
typedef struct tarn_blob_handle tarn_blob_handle;

/* One entry of an ADD_REF_BATCH: 12 bytes on the wire (handle_id u64, ref_delta u32). */
typedef struct tarn_add_ref_item {
    uint64_t handle_id;
    uint32_t ref_delta;
} tarn_add_ref_item;

/*
 * One decoded request. Fields its opcode does not use are 0 or null. The record belongs to one
 * thread at a time: the intake fills it, the engine owns it (with data and add_ref_items) from
 * dispatch on and frees it when it answers.
 */
typedef struct tarn_req {
    uint32_t opcode;
    uint64_t size_hint;   /* CREATE: requested size; RESIZE: new size (bytes) */
    uint64_t blob_id;     /* OPEN, DELETE */
    uint64_t handle_id;   /* READ, WRITE, RESIZE, SYNC_MD, CLOSE, ADD_REF */
    uint64_t offset;      /* READ, WRITE: byte offset in the blob */
    uint64_t length;      /* READ, WRITE: byte count */
    uint32_t write_flags; /* WRITE: bit 0 grows the blob for a write past its end */
    /* Owned. WRITE: copy of the payload (null for length 0). READ: destination of length
     * bytes, non-null even for length 0 (null only when that allocation failed, or while
     * read_dest_deferred is set). */
    uint8_t *data;
    /* READ: 1 when the destination is made where the read is served rather than at decode
     * (tarn_deserialize_req_fields); data is null until then. */
    uint32_t read_dest_deferred;
    uint32_t ref_delta;               /* ADD_REF */
    uint32_t add_ref_count;           /* ADD_REF_BATCH: number of entries */
    tarn_add_ref_item *add_ref_items; /* owned; ADD_REF_BATCH entries, null for count 0 */
    tarn_conn *conn;                  /* not owned; the connection to answer on */
    tarn_blob_handle *handle;         /* not owned; set by the engine's handle lookup */
} tarn_req;

/* One response. Fields the opcode and status do not use are 0 or null. */
typedef struct tarn_resp {
    uint32_t opcode;
    int32_t status;         /* 0, or a negative errno value */
    uint64_t blob_id;       /* CREATE success */
    uint64_t handle_id;     /* CREATE and OPEN success */
    uint64_t size;          /* OPEN success: blob size in bytes */
    uint64_t length;        /* READ success: bytes in data */
    uint8_t *data;          /* owned; READ success: the bytes read */
    uint64_t bytes_written; /* WRITE success */
    tarn_conn *conn;        /* not owned; null in a response a client decoded */
} tarn_resp;

/* Header and body records: each mirrors one wire layout field by field, in wire order. */
typedef struct tarn_req_header {
    uint32_t opcode;
    uint32_t payload_len;
} tarn_req_header;

typedef struct tarn_resp_header {
    uint32_t opcode;
    int32_t status;
    uint32_t payload_len;
} tarn_resp_header;

typedef struct tarn_req_create_body {
    uint64_t size_hint;
} tarn_req_create_body;
typedef struct tarn_req_open_body {
    uint64_t blob_id;
} tarn_req_open_body;
typedef struct tarn_req_read_body {
    uint64_t handle_id;
    uint64_t offset;
    uint64_t length;
} tarn_req_read_body;
typedef struct tarn_req_write_body {
    uint64_t handle_id;
    uint64_t offset;
    uint64_t length;
    uint32_t flags;
    uint8_t *data; /* length bytes */
} tarn_req_write_body;
typedef struct tarn_req_resize_body {
    uint64_t handle_id;
    uint64_t new_size;
} tarn_req_resize_body;
typedef struct tarn_req_sync_md_body {
    uint64_t handle_id;
} tarn_req_sync_md_body;
typedef struct tarn_req_close_body {
    uint64_t handle_id;
} tarn_req_close_body;
typedef struct tarn_req_delete_body {
    uint64_t blob_id;
} tarn_req_delete_body;
typedef struct tarn_req_add_ref_body {
    uint64_t handle_id;
    uint32_t ref_delta;
} tarn_req_add_ref_body;
typedef struct tarn_req_add_ref_batch_body {
    uint32_t item_count;
    tarn_add_ref_item *items; /* item_count entries */
} tarn_req_add_ref_batch_body;

typedef struct tarn_resp_create_body {
    uint64_t blob_id;
    uint64_t handle_id;
} tarn_resp_create_body;
typedef struct tarn_resp_open_body {
    uint64_t handle_id;
    uint64_t size;
} tarn_resp_open_body;
typedef struct tarn_resp_read_body {
    uint64_t length;
    uint8_t *data; /* length bytes */
} tarn_resp_read_body;
typedef struct tarn_resp_write_body {
    uint64_t bytes_written;
} tarn_resp_write_body;

/* Fixed upper-case name of an opcode for log lines; never null, never freed. */
static inline const char *cast_opcode2string(uint32_t op)
{
    static const char *const names[] = {
        "ERROR", "CREATE", "OPEN",   "READ",    "WRITE",         "RESIZE",
        "SYNC",  "CLOSE",  "DELETE", "ADD_REF", "ADD_REF_BATCH", "RESET_BLOBSTORE",
    };
    return op < sizeof(names) / sizeof(names[0]) ? names[op] : "ERROR";
}

/* Top-level operations. Server side: tarn_deserialize_req, tarn_serialize_resp. Client side:
 * tarn_serialize_req, tarn_deserialize_resp. A decoder decodes the first message only. */
size_t tarn_serialize_req(const tarn_req *req, uint8_t *buf, size_t buf_len);
size_t tarn_deserialize_req(const uint8_t *buf, size_t buf_len, tarn_req *req);
/* tarn_deserialize_req without a READ's destination: a decoded READ has data null and
 * read_dest_deferred set, so that memory is taken only once the read is served. */
size_t tarn_deserialize_req_fields(const uint8_t *buf, size_t buf_len, tarn_req *req);
size_t tarn_serialize_resp(const tarn_resp *resp, uint8_t *buf, size_t buf_len);
size_t tarn_deserialize_resp(const uint8_t *buf, size_t buf_len, tarn_resp *resp);

/* Header codec: 8 (request) or 12 (response) bytes, or 0. */
size_t tarn_serialize_req_header(const tarn_req_header *hdr, uint8_t *buf, size_t buf_len);
size_t tarn_deserialize_req_header(const uint8_t *buf, size_t buf_len, tarn_req_header *hdr);
size_t tarn_serialize_resp_header(const tarn_resp_header *hdr, uint8_t *buf, size_t buf_len);
size_t tarn_deserialize_resp_header(const uint8_t *buf, size_t buf_len, tarn_resp_header *hdr);

/* Body codec. The WRITE and READ-response decoders allocate data (length > 0), the batch
 * decoder allocates items (item_count > 0); on failure they leave those pointers null. */
size_t tarn_serialize_req_create(const tarn_req_create_body *b, uint8_t *buf, size_t buf_len);
size_t tarn_deserialize_req_create(const uint8_t *buf, size_t buf_len, tarn_req_create_body *b);
size_t tarn_serialize_req_open(const tarn_req_open_body *b, uint8_t *buf, size_t buf_len);
size_t tarn_deserialize_req_open(const uint8_t *buf, size_t buf_len, tarn_req_open_body *b);
size_t tarn_serialize_req_read(const tarn_req_read_body *b, uint8_t *buf, size_t buf_len);
size_t tarn_deserialize_req_read(const uint8_t *buf, size_t buf_len, tarn_req_read_body *b);
size_t tarn_serialize_req_write(const tarn_req_write_body *b, uint8_t *buf, size_t buf_len);
size_t tarn_deserialize_req_write(const uint8_t *buf, size_t buf_len, tarn_req_write_body *b);
size_t tarn_serialize_req_resize(const tarn_req_resize_body *b, uint8_t *buf, size_t buf_len);
size_t tarn_deserialize_req_resize(const uint8_t *buf, size_t buf_len, tarn_req_resize_body *b);
size_t tarn_serialize_req_sync_md(const tarn_req_sync_md_body *b, uint8_t *buf, size_t buf_len);
size_t tarn_deserialize_req_sync_md(const uint8_t *buf, size_t buf_len, tarn_req_sync_md_body *b);
size_t tarn_serialize_req_close(const tarn_req_close_body *b, uint8_t *buf, size_t buf_len);
size_t tarn_deserialize_req_close(const uint8_t *buf, size_t buf_len, tarn_req_close_body *b);
size_t tarn_serialize_req_delete(const tarn_req_delete_body *b, uint8_t *buf, size_t buf_len);
size_t tarn_deserialize_req_delete(const uint8_t *buf, size_t buf_len, tarn_req_delete_body *b);
size_t tarn_serialize_req_add_ref(const tarn_req_add_ref_body *b, uint8_t *buf, size_t buf_len);
size_t tarn_deserialize_req_add_ref(const uint8_t *buf, size_t buf_len, tarn_req_add_ref_body *b);
size_t tarn_serialize_req_add_ref_batch(const tarn_req_add_ref_batch_body *b, uint8_t *buf,
                                        size_t buf_len);
size_t tarn_deserialize_req_add_ref_batch(const uint8_t *buf, size_t buf_len,
                                          tarn_req_add_ref_batch_body *b);

size_t tarn_serialize_resp_create(const tarn_resp_create_body *b, uint8_t *buf, size_t buf_len);
size_t tarn_deserialize_resp_create(const uint8_t *buf, size_t buf_len, tarn_resp_create_body *b);
size_t tarn_serialize_resp_open(const tarn_resp_open_body *b, uint8_t *buf, size_t buf_len);
size_t tarn_deserialize_resp_open(const uint8_t *buf, size_t buf_len, tarn_resp_open_body *b);
size_t tarn_serialize_resp_read(const tarn_resp_read_body *b, uint8_t *buf, size_t buf_len);
size_t tarn_deserialize_resp_read(const uint8_t *buf, size_t buf_len, tarn_resp_read_body *b);
size_t tarn_serialize_resp_write(const tarn_resp_write_body *b, uint8_t *buf, size_t buf_len);
size_t tarn_deserialize_resp_write(const uint8_t *buf, size_t buf_len, tarn_resp_write_body *b);

/* Empty response bodies: touch nothing, return 0. */
size_t tarn_serialize_resp_resize(uint8_t *buf, size_t buf_len);
size_t tarn_deserialize_resp_resize(const uint8_t *buf, size_t buf_len);
size_t tarn_serialize_resp_sync_md(uint8_t *buf, size_t buf_len);
size_t tarn_deserialize_resp_sync_md(const uint8_t *buf, size_t buf_len);
size_t tarn_serialize_resp_close(uint8_t *buf, size_t buf_len);
size_t tarn_deserialize_resp_close(const uint8_t *buf, size_t buf_len);
size_t tarn_serialize_resp_delete(uint8_t *buf, size_t buf_len);
size_t tarn_deserialize_resp_delete(const uint8_t *buf, size_t buf_len);

#ifdef __cplusplus
}
#endif

#endif /* TARN_PROTO_IPC_PROTO_H */
