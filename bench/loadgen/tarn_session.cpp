/* tarn's wire format from the client side. Answers on one connection come back in completion
 * order and name their request only by opcode, so each answer is matched to the oldest request
 * in flight with that opcode; a READ answer is matched by its content instead, which names the
 * offset it was read from (see pattern.h). Operations on one connection therefore use opcodes
 * whose answers are told apart: READ and WRITE, or the steps of one chain. */
#include "tarn_session.h"

#include "pattern.h"
#include "proto/ipc_proto.h"
#include "session_common.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

/* Handles opened per connection for reads and writes: each handle serves one request at a time
 * in the daemon, so requests in flight are spread over several handles of the same blob. */
constexpr int max_handles = 32;

/* One request slot: an operation (a single READ or WRITE, or a chain of steps) and the one
 * request of it that is in flight. */
struct tarn_slot {
    bool busy;            /* a request is in flight */
    uint32_t opcode;      /* of the request in flight */
    uint64_t seq;         /* send order of the request in flight */
    uint64_t op_start_ns; /* start of the whole operation */
    uint64_t offset_bytes;
    uint64_t length_bytes;
    uint64_t blob_id;   /* chain: the blob created */
    uint64_t handle_id; /* chain: the handle it works through */
    bool failed;        /* a step failed: the operation is not counted */
    /* cwc: a CLOSE answer was counted for this slot, but it may have answered another slot's
     * CLOSE; the DELETE waits until no CLOSE is in flight on the connection. */
    bool close_answered;
};

struct tarn_session {
    session_common common; /* first: the shared helpers see it */
    tarn_slot slots[bench_max_depth];
    uint64_t base_blob_id;
    bool have_base;
    uint64_t handles[max_handles];
    int handle_count;
    unsigned next_handle;
    uint64_t max_answer_bytes;
    /* Synchronous calls of setup and teardown. */
    bool sync_waiting;
    bool sync_got;
    tarn_resp sync_resp;
};

tarn_session *session_of(const worker *w)
{
    return static_cast<tarn_session *>(w->session);
}

int send_req(worker *w, const tarn_req *req)
{
    size_t room = TARN_REQ_HEADER_SIZE + 36 + (req->opcode == TARN_OP_WRITE ? req->length : 0);
    if (byte_queue_reserve(&w->conn.out, room) != 0)
        return -ENOMEM;
    byte_queue *out = &w->conn.out;
    size_t n = tarn_serialize_req(req, out->data + out->tail, out->cap - out->tail);
    if (n == 0)
        return -EINVAL;
    out->tail += n;
    return 0;
}

/* Checks the answer at the front of the receive buffer. Returns its size when complete and
 * decoded into resp, 0 when more bytes are needed, or a negative errno for a broken stream. A
 * successful READ answer is checked in place: resp->data then points into the receive buffer
 * (*in_place set) and stays valid until the caller consumes the answer's bytes. Every other
 * answer is decoded by the codec, consumed at once, and resp->data is the caller's to free. */
long take_answer(worker *w, tarn_resp *resp, bool *in_place)
{
    byte_queue *in = &w->conn.in;
    size_t avail = byte_queue_len(in);
    *in_place = false;
    if (avail < TARN_RESP_HEADER_SIZE)
        return 0;
    const uint8_t *p = in->data + in->head;
    tarn_resp_header hdr{};
    tarn_deserialize_resp_header(p, avail, &hdr);
    if (!tarn_opcode_valid(hdr.opcode)) {
        run_stats_error(&w->stats, "answer with invalid opcode %u", hdr.opcode);
        return -EPROTO;
    }
    if (hdr.payload_len > session_of(w)->max_answer_bytes) {
        run_stats_error(&w->stats, "%s answer of %u bytes, larger than asked",
                        cast_opcode2string(hdr.opcode), hdr.payload_len);
        return -EPROTO;
    }
    size_t total = TARN_RESP_HEADER_SIZE + static_cast<size_t>(hdr.payload_len);
    if (avail < total)
        return 0;
    if (hdr.opcode == TARN_OP_READ && hdr.status == 0 && hdr.payload_len >= 8) {
        uint64_t length;
        memcpy(&length, p + TARN_RESP_HEADER_SIZE, 8);
        if (length != hdr.payload_len - 8) {
            run_stats_error(&w->stats, "READ answer that does not decode");
            return -EPROTO;
        }
        *resp = tarn_resp{};
        resp->opcode = hdr.opcode;
        resp->length = length;
        resp->data = const_cast<uint8_t *>(p + TARN_RESP_HEADER_SIZE + 8);
        *in_place = true;
        return static_cast<long>(total);
    }
    size_t n = tarn_deserialize_resp(p, avail, resp);
    if (n == 0) {
        run_stats_error(&w->stats, "%s answer that does not decode",
                        cast_opcode2string(hdr.opcode));
        return -EPROTO;
    }
    byte_queue_consume(in, n);
    return static_cast<long>(n);
}

/* Frees or consumes what take_answer left for its caller. */
void release_answer(worker *w, tarn_resp *resp, bool in_place, long size)
{
    if (in_place)
        byte_queue_consume(&w->conn.in, static_cast<size_t>(size));
    else
        free(resp->data);
    resp->data = nullptr;
}

bool sync_done(worker *w, void *)
{
    tarn_session *s = session_of(w);
    if (!s->sync_got) {
        bool in_place = false;
        long n = take_answer(w, &s->sync_resp, &in_place);
        if (n < 0)
            return true; /* the caller sees sync_got false */
        if (n > 0 && in_place) {
            /* Setup reads nothing; an unasked READ answer is a broken stream. */
            release_answer(w, &s->sync_resp, true, n);
            s->sync_resp.opcode = 0;
        }
        s->sync_got = n > 0;
    }
    return s->sync_got;
}

/* Sends req and waits for its answer, which must carry want_opcode and status 0. On success
 * *resp holds it (the caller frees resp->data). */
int sync_call(worker *w, const tarn_req *req, tarn_resp *resp, const char *what)
{
    tarn_session *s = session_of(w);
    int rc = send_req(w, req);
    if (rc != 0)
        return rc;
    s->sync_got = false;
    memset(&s->sync_resp, 0, sizeof(s->sync_resp));
    rc = worker_pump_until(w, sync_done, nullptr, sync_timeout_s);
    if (rc == 0 && !s->sync_got)
        rc = -EPROTO;
    if (rc != 0) {
        run_stats_error(&w->stats, "%s: %s", what, strerror(-rc));
        return rc;
    }
    *resp = s->sync_resp;
    if (resp->opcode != req->opcode) {
        run_stats_error(&w->stats, "%s: answer names opcode %u", what, resp->opcode);
        free(resp->data);
        return -EPROTO;
    }
    if (resp->status != 0) {
        run_stats_error(&w->stats, "%s: status %d", what, resp->status);
        free(resp->data);
        return resp->status;
    }
    return 0;
}

bool op_uses_content(bench_op op)
{
    return op == BENCH_OP_READ || op == BENCH_OP_MIXED || op == BENCH_OP_ORC;
}

int prefill(worker *w)
{
    tarn_session *s = session_of(w);
    const bench_options *o = w->opts;
    for (uint64_t off = 0; off < o->span_bytes; off += prefill_chunk_bytes) {
        const uint64_t len = prefill_chunk_len(w, off);
        pattern_fill(w->seed, off, s->common.write_scratch, len);
        tarn_req req{};
        req.opcode = TARN_OP_WRITE;
        req.handle_id = s->handles[0];
        req.offset = off;
        req.length = len;
        req.data = s->common.write_scratch;
        tarn_resp resp{};
        int rc = sync_call(w, &req, &resp, "prefill WRITE");
        if (rc != 0)
            return rc;
        if (resp.bytes_written != len) {
            run_stats_error(&w->stats, "prefill WRITE: bytes_written %llu",
                            static_cast<unsigned long long>(resp.bytes_written));
            return -EIO;
        }
    }
    return 0;
}

int open_extra_handles(worker *w)
{
    tarn_session *s = session_of(w);
    int want = w->opts->depth < max_handles ? w->opts->depth : max_handles;
    while (s->handle_count < want) {
        tarn_req req{};
        req.opcode = TARN_OP_OPEN;
        req.blob_id = s->base_blob_id;
        tarn_resp resp{};
        int rc = sync_call(w, &req, &resp, "setup OPEN");
        if (rc != 0)
            return rc;
        s->handles[s->handle_count++] = resp.handle_id;
        if (resp.size < w->opts->span_bytes) {
            run_stats_error(&w->stats, "setup OPEN: size %llu below the span",
                            static_cast<unsigned long long>(resp.size));
            return -EIO;
        }
    }
    return 0;
}

int tarn_setup(worker *w)
{
    tarn_session *s = session_of(w);
    tarn_req req{};
    req.opcode = TARN_OP_CREATE;
    req.size_hint = w->opts->span_bytes;
    tarn_resp resp{};
    int rc = sync_call(w, &req, &resp, "setup CREATE");
    if (rc != 0)
        return rc;
    s->base_blob_id = resp.blob_id;
    s->have_base = true;
    s->handles[s->handle_count++] = resp.handle_id;
    if (op_uses_content(w->opts->op)) {
        rc = prefill(w);
        if (rc != 0)
            return rc;
    }
    if (w->opts->op == BENCH_OP_READ || w->opts->op == BENCH_OP_WRITE ||
        w->opts->op == BENCH_OP_MIXED)
        return open_extra_handles(w);
    return 0;
}

void tarn_teardown(worker *w)
{
    tarn_session *s = session_of(w);
    for (int i = 0; i < s->handle_count; i++) {
        tarn_req req{};
        req.opcode = TARN_OP_CLOSE;
        req.handle_id = s->handles[i];
        tarn_resp resp{};
        if (sync_call(w, &req, &resp, "teardown CLOSE") != 0)
            return;
    }
    s->handle_count = 0;
    if (s->have_base) {
        tarn_req req{};
        req.opcode = TARN_OP_DELETE;
        req.blob_id = s->base_blob_id;
        tarn_resp resp{};
        sync_call(w, &req, &resp, "teardown DELETE");
        s->have_base = false;
    }
}

/* Sends the next request of slot i; the slot must be idle. */
int slot_send(worker *w, int i, const tarn_req *req)
{
    tarn_session *s = session_of(w);
    tarn_slot *slot = &s->slots[i];
    int rc = send_req(w, req);
    if (rc != 0) {
        run_stats_error(&w->stats, "queue %s: %s", cast_opcode2string(req->opcode), strerror(-rc));
        return rc;
    }
    slot->busy = true;
    slot->opcode = req->opcode;
    slot->seq = s->common.next_seq++;
    slot->offset_bytes = req->offset;
    slot->length_bytes = req->length;
    s->common.inflight++;
    return 0;
}

int send_read(worker *w, int i, uint64_t handle_id, uint64_t offset)
{
    tarn_req req{};
    req.opcode = TARN_OP_READ;
    req.handle_id = handle_id;
    req.offset = offset;
    req.length = w->opts->size_bytes;
    return slot_send(w, i, &req);
}

int send_write(worker *w, int i, uint64_t handle_id, uint64_t offset)
{
    tarn_session *s = session_of(w);
    pattern_fill(w->seed, offset, s->common.write_scratch, w->opts->size_bytes);
    tarn_req req{};
    req.opcode = TARN_OP_WRITE;
    req.handle_id = handle_id;
    req.offset = offset;
    req.length = w->opts->size_bytes;
    req.data = s->common.write_scratch;
    return slot_send(w, i, &req);
}

int send_handle_op(worker *w, int i, uint32_t opcode, uint64_t handle_id)
{
    tarn_req req{};
    req.opcode = opcode;
    req.handle_id = handle_id;
    return slot_send(w, i, &req);
}

int send_blob_op(worker *w, int i, uint32_t opcode, uint64_t blob_id)
{
    tarn_req req{};
    req.opcode = opcode;
    req.blob_id = blob_id;
    return slot_send(w, i, &req);
}

int start_op(worker *w, int i)
{
    tarn_session *s = session_of(w);
    tarn_slot *slot = &s->slots[i];
    slot->op_start_ns = bench_now_ns();
    slot->failed = false;
    w->started_ops++;
    const bench_options *o = w->opts;
    uint64_t handle = s->handles[s->next_handle++ % static_cast<unsigned>(s->handle_count)];
    switch (o->op) {
    case BENCH_OP_READ:
        return send_read(w, i, handle, offset_gen_next(&w->offsets, o));
    case BENCH_OP_WRITE:
        return send_write(w, i, handle, offset_gen_next(&w->offsets, o));
    case BENCH_OP_MIXED: {
        bool read = offset_gen_percent(&w->offsets) < o->read_pct;
        uint64_t offset = offset_gen_next(&w->offsets, o);
        return read ? send_read(w, i, handle, offset) : send_write(w, i, handle, offset);
    }
    case BENCH_OP_CWC: {
        tarn_req req{};
        req.opcode = TARN_OP_CREATE;
        req.size_hint = o->size_bytes;
        return slot_send(w, i, &req);
    }
    case BENCH_OP_ORC:
        return send_blob_op(w, i, TARN_OP_OPEN, s->base_blob_id);
    }
    return -EINVAL;
}

int tarn_issue(worker *w)
{
    tarn_session *s = session_of(w);
    for (int i = 0; i < w->opts->depth && worker_may_start(w); i++) {
        if (s->slots[i].busy || s->slots[i].close_answered)
            continue;
        int rc = start_op(w, i);
        if (rc != 0)
            return rc;
    }
    return 0;
}

/* The slot that a READ answer belongs to: a READ of that length whose range holds the bytes
 * answered; else the oldest READ of that length, with a content error counted. */
int match_read(worker *w, const tarn_resp *resp)
{
    tarn_session *s = session_of(w);
    int by_content = -1, by_length = -1;
    for (int i = 0; i < w->opts->depth; i++) {
        const tarn_slot *slot = &s->slots[i];
        if (!slot->busy || slot->opcode != TARN_OP_READ || slot->length_bytes != resp->length)
            continue;
        if (by_length < 0 || slot->seq < s->slots[by_length].seq)
            by_length = i;
        if (pattern_check_head(w->seed, slot->offset_bytes, resp->data, resp->length) &&
            (by_content < 0 || slot->seq < s->slots[by_content].seq))
            by_content = i;
    }
    return by_content >= 0 ? by_content : by_length;
}

int match_oldest(worker *w, uint32_t opcode)
{
    tarn_session *s = session_of(w);
    int best = -1;
    for (int i = 0; i < w->opts->depth; i++) {
        const tarn_slot *slot = &s->slots[i];
        if (slot->busy && slot->opcode == opcode && (best < 0 || slot->seq < s->slots[best].seq))
            best = i;
    }
    return best;
}

/* Checks a successful answer against the request of slot i; counts what is wrong. */
bool answer_is_right(worker *w, const tarn_slot *slot, const tarn_resp *resp)
{
    switch (resp->opcode) {
    case TARN_OP_READ:
        if (resp->length != slot->length_bytes) {
            run_stats_error(&w->stats, "READ answer length differs");
            return false;
        }
        if (!pattern_check(w->seed, slot->offset_bytes, resp->data, resp->length)) {
            run_stats_error(&w->stats, "READ content differs from what was written");
            return false;
        }
        return true;
    case TARN_OP_WRITE:
        if (resp->bytes_written != slot->length_bytes) {
            run_stats_error(&w->stats, "WRITE bytes_written differs");
            return false;
        }
        return true;
    case TARN_OP_OPEN:
        if (w->opts->op == BENCH_OP_ORC && resp->size < w->opts->span_bytes) {
            run_stats_error(&w->stats, "OPEN size below the blob's size");
            return false;
        }
        return true;
    default:
        return true;
    }
}

/* Ends the operation of slot i, counting it when every step succeeded. */
void finish_op(worker *w, tarn_slot *slot)
{
    if (!slot->failed)
        worker_complete_op(w, slot->op_start_ns, w->opts->size_bytes);
}

/* CLOSE answers name no handle, so a DELETE, which needs its blob closed, is sent only once
 * every CLOSE sent on the connection has been answered: then each slot's blob is closed for sure.
 * (A WRITE answer matched to the wrong slot is harmless: the daemon's CLOSE waits for the
 * requests in flight through its handle.) */
int send_deletes_when_closed(worker *w)
{
    tarn_session *s = session_of(w);
    if (match_oldest(w, TARN_OP_CLOSE) >= 0)
        return 0;
    for (int i = 0; i < w->opts->depth; i++) {
        if (!s->slots[i].close_answered)
            continue;
        s->slots[i].close_answered = false;
        int rc = send_blob_op(w, i, TARN_OP_DELETE, s->slots[i].blob_id);
        if (rc != 0)
            return rc;
    }
    return 0;
}

/* The step after a create, write, close, delete chain's answer. */
int advance_cwc(worker *w, int i, const tarn_resp *resp, bool ok)
{
    tarn_slot *slot = &session_of(w)->slots[i];
    switch (resp->opcode) {
    case TARN_OP_CREATE:
        if (!ok) {
            finish_op(w, slot);
            return 0;
        }
        slot->blob_id = resp->blob_id;
        slot->handle_id = resp->handle_id;
        return send_write(w, i, slot->handle_id, 0);
    case TARN_OP_WRITE:
        return send_handle_op(w, i, TARN_OP_CLOSE, slot->handle_id);
    case TARN_OP_CLOSE:
        slot->close_answered = true;
        return send_deletes_when_closed(w);
    default:
        finish_op(w, slot);
        return 0;
    }
}

/* The step after an open, read, close chain's answer. */
int advance_orc(worker *w, int i, const tarn_resp *resp, bool ok)
{
    tarn_slot *slot = &session_of(w)->slots[i];
    switch (resp->opcode) {
    case TARN_OP_OPEN:
        if (!ok) {
            finish_op(w, slot);
            return 0;
        }
        slot->handle_id = resp->handle_id;
        return send_read(w, i, slot->handle_id, offset_gen_next(&w->offsets, w->opts));
    case TARN_OP_READ:
        return send_handle_op(w, i, TARN_OP_CLOSE, slot->handle_id);
    default:
        finish_op(w, slot);
        return 0;
    }
}

int handle_answer(worker *w, const tarn_resp *resp)
{
    tarn_session *s = session_of(w);
    int i = resp->opcode == TARN_OP_READ && resp->status == 0 ? match_read(w, resp)
                                                              : match_oldest(w, resp->opcode);
    if (i < 0)
        i = match_oldest(w, resp->opcode);
    if (i < 0) {
        run_stats_error(&w->stats, "%s answer to no request", cast_opcode2string(resp->opcode));
        return -EPROTO;
    }
    tarn_slot *slot = &s->slots[i];
    slot->busy = false;
    s->common.inflight--;
    bool ok = resp->status == 0;
    if (!ok)
        run_stats_error(&w->stats, "%s status %d (%s)", cast_opcode2string(resp->opcode),
                        resp->status, strerror(-resp->status));
    else
        ok = answer_is_right(w, slot, resp);
    if (!ok)
        slot->failed = true;
    if (w->opts->op == BENCH_OP_CWC)
        return advance_cwc(w, i, resp, ok);
    if (w->opts->op == BENCH_OP_ORC)
        return advance_orc(w, i, resp, ok);
    finish_op(w, slot);
    return 0;
}

int tarn_consume(worker *w)
{
    for (;;) {
        tarn_resp resp{};
        bool in_place = false;
        long n = take_answer(w, &resp, &in_place);
        if (n <= 0)
            return static_cast<int>(n);
        int rc = handle_answer(w, &resp);
        release_answer(w, &resp, in_place, n);
        if (rc != 0)
            return rc;
    }
}

} // namespace

const session_ops tarn_session_ops = {tarn_setup,    tarn_issue,
                                      tarn_consume,  session_common_inflight,
                                      tarn_teardown, session_common_destroy};

int tarn_session_attach(worker *w)
{
    int rc = session_common_attach(w, sizeof(tarn_session));
    if (rc != 0)
        return rc;
    tarn_session *s = session_of(w);
    /* A READ answer is the largest: its 8-byte length and the bytes. */
    s->max_answer_bytes = 8 + (w->opts->size_bytes > 16 ? w->opts->size_bytes : 16);
    w->ops = &tarn_session_ops;
    return 0;
}
