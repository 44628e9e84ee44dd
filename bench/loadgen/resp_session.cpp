/*
 * Speaks RESP over a worker's connection, turning benchmark operations into commands and checking
 * each answer. Issuing fills free slots, and each slot holds one command in flight; consuming
 * parses answers from the receive buffer and gives each to the oldest busy slot. An operation made
 * of SET and DEL keeps its slot for both commands. Setup and teardown instead queue one command at
 * a time and wait for its answer, so they rely on no other command being outstanding. The
 * functions are reached through the table that attaching stores in the worker.
 */
#include "resp_session.h"

#include "pattern.h"
#include "session_common.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace
{

constexpr int key_bytes = 64;

enum resp_cmd {
    CMD_GETRANGE, /* answer: bulk string of size bytes */
    CMD_SETRANGE, /* answer: integer, the string's length */
    CMD_SET,      /* answer: +OK */
    CMD_GET,      /* answer: bulk string of size bytes */
    CMD_DEL,      /* answer: integer, keys removed */
};

// The state of one operation. The start time and the failed flag belong to the operation and
// outlast a SET followed by its DEL, while cmd, seq and offset_bytes are replaced with each
// command sent.
struct resp_slot {
    bool busy;
    resp_cmd cmd;
    uint64_t seq;
    uint64_t op_start_ns;
    uint64_t offset_bytes;
    bool failed;
};

struct resp_session {
    session_common common; /* first: the shared helpers see it */
    resp_slot slots[bench_max_depth];
    char span_key[key_bytes];  /* string of span bytes for GETRANGE and SETRANGE */
    char value_key[key_bytes]; /* string of size bytes for GET */
};

/* One parsed answer; data points into the receive buffer until it is consumed. */
struct resp_reply {
    char type; /* '+', '-', ':', '$' */
    long long integer;
    const uint8_t *data;
    long long data_len; /* -1 for a null bulk string */
};

resp_session *session_of(const worker *w)
{
    return static_cast<resp_session *>(w->session);
}

// The process id, worker index and slot index keep concurrent SET and DEL pairs on separate keys,
// so one slot's DEL cannot remove another slot's value.
void slot_key(const worker *w, int slot_index, char *key)
{
    snprintf(key, key_bytes, "tarn-bench:%d:%d:c%d", static_cast<int>(getpid()), w->index,
             slot_index);
}

/* Appends a command of argc arguments; argument i is args[i] of lens[i] bytes. */
int queue_command(worker *w, int argc, const void *const *args, const size_t *lens)
{
    // The 32 spare bytes per argument cover '$', up to 20 length digits, two CRLF pairs and the
    // terminating null that sprintf writes; the first 32 cover the argument count line.
    size_t room = 32;
    for (int i = 0; i < argc; i++)
        room += lens[i] + 32;
    if (byte_queue_reserve(&w->conn.out, room) != 0)
        return -ENOMEM;
    byte_queue *out = &w->conn.out;
    char *p = reinterpret_cast<char *>(out->data + out->tail);
    p += sprintf(p, "*%d\r\n", argc);
    for (int i = 0; i < argc; i++) {
        p += sprintf(p, "$%zu\r\n", lens[i]);
        memcpy(p, args[i], lens[i]);
        p += lens[i];
        *p++ = '\r';
        *p++ = '\n';
    }
    // The tail moves only once the whole command is in place, so the queue never exposes a partly
    // written one.
    out->tail = static_cast<size_t>(reinterpret_cast<uint8_t *>(p) - out->data);
    return 0;
}

int queue_key_cmd(worker *w, const char *cmd, const char *key)
{
    const void *args[] = {cmd, key};
    size_t lens[] = {strlen(cmd), strlen(key)};
    return queue_command(w, 2, args, lens);
}

int queue_getrange(worker *w, uint64_t offset)
{
    char start[24], end[24];
    snprintf(start, sizeof(start), "%" PRIu64, offset);
    // GETRANGE takes an inclusive end: 4096 bytes at offset 4096 are asked for as 4096 to 8191.
    snprintf(end, sizeof(end), "%" PRIu64, offset + w->opts->size_bytes - 1);
    const void *args[] = {"GETRANGE", session_of(w)->span_key, start, end};
    size_t lens[] = {8, strlen(session_of(w)->span_key), strlen(start), strlen(end)};
    return queue_command(w, 4, args, lens);
}

int queue_setrange(worker *w, uint64_t offset, uint64_t len)
{
    resp_session *s = session_of(w);
    // The scratch buffer is shared by all slots. That works because queue_command copies the bytes
    // into the output queue before the next command can overwrite them.
    pattern_fill(w->seed, offset, s->common.write_scratch, len);
    char start[24];
    snprintf(start, sizeof(start), "%" PRIu64, offset);
    const void *args[] = {"SETRANGE", s->span_key, start, s->common.write_scratch};
    size_t lens[] = {8, strlen(s->span_key), strlen(start), len};
    return queue_command(w, 4, args, lens);
}

int queue_set(worker *w, const char *key)
{
    resp_session *s = session_of(w);
    // Values start at pattern offset 0, which is also the offset start_op records for a GET, so
    // the later content check matches.
    pattern_fill(w->seed, 0, s->common.write_scratch, w->opts->size_bytes);
    const void *args[] = {"SET", key, s->common.write_scratch};
    size_t lens[] = {3, strlen(key), w->opts->size_bytes};
    return queue_command(w, 3, args, lens);
}

/* Finds "\r\n" at or after p; returns its position or null. */
const uint8_t *find_crlf(const uint8_t *p, const uint8_t *end)
{
    for (; p + 1 < end; p++)
        if (p[0] == '\r' && p[1] == '\n')
            return p;
    return nullptr;
}

/* Parses the answer at the front of the receive buffer: its size, 0 when incomplete, -EPROTO
 * when it is not RESP. */
long parse_reply(worker *w, resp_reply *r)
{
    byte_queue *in = &w->conn.in;
    const uint8_t *start = in->data + in->head, *end = in->data + in->tail;
    if (start == end)
        return 0;
    const uint8_t *eol = find_crlf(start, end);
    if (eol == nullptr)
        return 0;
    r->type = static_cast<char>(start[0]);
    r->data = start + 1;
    // For the line types this is the text between the type character and the CRLF: "+OK" gives
    // length 2 and a total size of 5.
    r->data_len = eol - start - 1;
    switch (r->type) {
    case '+':
    case '-':
        return eol + 2 - start;
    case ':':
    case '$': {
        char *num_end = nullptr;
        r->integer = strtoll(reinterpret_cast<const char *>(start + 1), &num_end, 10);
        // The number must run right up to the CRLF, so "12x" is a protocol error and not 12.
        if (reinterpret_cast<const uint8_t *>(num_end) != eol)
            return -EPROTO;
        if (r->type == ':')
            return eol + 2 - start;
        if (r->integer < 0) {
            r->data_len = -1;
            return eol + 2 - start;
        }
        // An oversized length is refused here, since otherwise the parser would keep reporting an
        // incomplete answer while waiting for that many bytes.
        if (static_cast<uint64_t>(r->integer) > w->opts->span_bytes)
            return -EPROTO;
        const uint8_t *body = eol + 2;
        // The body counts as complete only with its trailing CRLF: "$5" followed by "hello" needs
        // 4 + 5 + 2 = 11 bytes.
        if (end - body < r->integer + 2)
            return 0;
        r->data = body;
        r->data_len = r->integer;
        return body + r->integer + 2 - start;
    }
    default:
        return -EPROTO;
    }
}

struct sync_ctx {
    resp_reply reply;
    long size;
};

bool sync_done(worker *w, void *arg)
{
    auto *ctx = static_cast<sync_ctx *>(arg);
    // A size that is already set is kept, so repeated calls do not parse again. A negative size
    // also ends the wait, and sync_wait turns it into -EPROTO.
    if (ctx->size == 0)
        ctx->size = parse_reply(w, &ctx->reply);
    return ctx->size != 0;
}

/* Waits for the answer to the one command queued; want_type is the reply type expected. */
int sync_wait(worker *w, char want_type, const char *what)
{
    sync_ctx ctx{};
    int rc = worker_pump_until(w, sync_done, &ctx, sync_timeout_s);
    if (rc == 0 && ctx.size < 0)
        rc = -EPROTO;
    if (rc != 0) {
        run_stats_error(&w->stats, "%s: %s", what, strerror(-rc));
        return rc;
    }
    if (ctx.reply.type != want_type) {
        bool is_error = ctx.reply.type == '-';
        // The text has no terminating null, so its length bounds the print, cut at 40 characters;
        // 15 is the length of "of another type".
        int shown =
            is_error ? static_cast<int>(ctx.reply.data_len < 40 ? ctx.reply.data_len : 40) : 15;
        run_stats_error(&w->stats, "%s: answer '%.*s'", what, shown,
                        is_error ? reinterpret_cast<const char *>(ctx.reply.data)
                                 : "of another type");
        rc = -EIO;
    }
    // Consumed only after the error text has been printed, because reply.data points into this
    // buffer. An answer of the wrong type is consumed as well.
    byte_queue_consume(&w->conn.in, static_cast<size_t>(ctx.size));
    return rc;
}

int resp_setup(worker *w)
{
    resp_session *s = session_of(w);
    const bench_options *o = w->opts;
    if (o->op == BENCH_OP_ORC) {
        int rc = queue_set(w, s->value_key);
        return rc != 0 ? rc : sync_wait(w, '+', "setup SET");
    }
    // These operations create and delete their own keys, so there is nothing to prepare and
    // teardown has nothing to delete.
    if (o->op == BENCH_OP_CWC)
        return 0;
    /* Every run on the span string needs it at its full length; reads need its content. */
    for (uint64_t off = 0; off < o->span_bytes; off += prefill_chunk_bytes) {
        int rc = queue_setrange(w, off, prefill_chunk_len(w, off));
        // Waiting after each chunk keeps a single command outstanding, which sync_wait needs in
        // order to pair the answer with it.
        if (rc == 0)
            rc = sync_wait(w, ':', "prefill SETRANGE");
        if (rc != 0)
            return rc;
    }
    return 0;
}

void resp_teardown(worker *w)
{
    resp_session *s = session_of(w);
    const char *key = w->opts->op == BENCH_OP_ORC ? s->value_key : s->span_key;
    // The result is dropped, but sync_wait has by then counted any failure in the worker's
    // statistics.
    if (w->opts->op != BENCH_OP_CWC && queue_key_cmd(w, "DEL", key) == 0)
        sync_wait(w, ':', "teardown DEL");
}

int slot_send(worker *w, int i, resp_cmd cmd, uint64_t offset)
{
    resp_session *s = session_of(w);
    char key[key_bytes];
    int rc;
    switch (cmd) {
    case CMD_GETRANGE:
        rc = queue_getrange(w, offset);
        break;
    case CMD_SETRANGE:
        rc = queue_setrange(w, offset, w->opts->size_bytes);
        break;
    case CMD_SET:
        slot_key(w, i, key);
        rc = queue_set(w, key);
        break;
    case CMD_GET:
        rc = queue_key_cmd(w, "GET", s->value_key);
        break;
    case CMD_DEL:
        slot_key(w, i, key);
        rc = queue_key_cmd(w, "DEL", key);
        break;
    default:
        rc = -EINVAL;
    }
    if (rc != 0) {
        run_stats_error(&w->stats, "queue command: %s", strerror(-rc));
        return rc;
    }
    // The slot is taken only after the command was queued, so a failure leaves it and the inflight
    // count as they were. The failed flag is not reset here, since a DEL must inherit the outcome
    // of its SET.
    resp_slot *slot = &s->slots[i];
    slot->busy = true;
    slot->cmd = cmd;
    // The sequence number records sending order, which handle_reply uses to find the slot an
    // answer belongs to.
    slot->seq = s->common.next_seq++;
    slot->offset_bytes = offset;
    s->common.inflight++;
    return 0;
}

int start_op(worker *w, int i)
{
    resp_slot *slot = &session_of(w)->slots[i];
    // The clock starts before the command is built, so the latency includes filling the pattern
    // and the time spent in the output queue.
    slot->op_start_ns = bench_now_ns();
    slot->failed = false;
    w->started_ops++;
    const bench_options *o = w->opts;
    switch (o->op) {
    case BENCH_OP_READ:
        return slot_send(w, i, CMD_GETRANGE, offset_gen_next(&w->offsets, o));
    case BENCH_OP_WRITE:
        return slot_send(w, i, CMD_SETRANGE, offset_gen_next(&w->offsets, o));
    case BENCH_OP_MIXED: {
        // The draw lies in 0 to 99, so a read_pct of 0 gives only writes and 100 only reads.
        bool read = offset_gen_percent(&w->offsets) < o->read_pct;
        return slot_send(w, i, read ? CMD_GETRANGE : CMD_SETRANGE, offset_gen_next(&w->offsets, o));
    }
    case BENCH_OP_CWC:
        return slot_send(w, i, CMD_SET, 0);
    case BENCH_OP_ORC:
        return slot_send(w, i, CMD_GET, 0);
    }
    return -EINVAL;
}

int resp_issue(worker *w)
{
    resp_session *s = session_of(w);
    // worker_may_start is asked again before each slot because start_op raises started_ops.
    for (int i = 0; i < w->opts->depth && worker_may_start(w); i++) {
        if (s->slots[i].busy)
            continue;
        int rc = start_op(w, i);
        if (rc != 0)
            return rc;
    }
    return 0;
}

const char *cmd_name(resp_cmd cmd)
{
    // Indexed by resp_cmd, so the order must follow the enum.
    static const char *const names[] = {"GETRANGE", "SETRANGE", "SET", "GET", "DEL"};
    return names[cmd];
}

/* Checks the answer to the slot's command; counts what is wrong. */
bool reply_is_right(worker *w, const resp_slot *slot, const resp_reply *r)
{
    const bench_options *o = w->opts;
    if (r->type == '-') {
        run_stats_error(&w->stats, "%s error %.*s", cmd_name(slot->cmd),
                        static_cast<int>(r->data_len < 30 ? r->data_len : 30),
                        reinterpret_cast<const char *>(r->data));
        return false;
    }
    bool ok;
    switch (slot->cmd) {
    case CMD_GETRANGE:
    case CMD_GET:
        // The length test comes first and short-circuits: pattern_check reads size_bytes bytes and
        // would run past a shorter answer.
        ok = r->type == '$' && r->data_len == static_cast<long long>(o->size_bytes) &&
             pattern_check(w->seed, slot->offset_bytes, r->data, o->size_bytes);
        break;
    case CMD_SETRANGE:
        // SETRANGE answers with the length of the whole string, not the bytes written; setup has
        // already extended it to span_bytes.
        ok = r->type == ':' && r->integer == static_cast<long long>(o->span_bytes);
        break;
    case CMD_SET:
        ok = r->type == '+';
        break;
    case CMD_DEL:
        ok = r->type == ':' && r->integer == 1;
        break;
    default:
        ok = false;
    }
    if (!ok)
        run_stats_error(&w->stats, "%s answer differs from what was asked", cmd_name(slot->cmd));
    return ok;
}

int handle_reply(worker *w, const resp_reply *r)
{
    resp_session *s = session_of(w);
    int i = -1;
    // Answers arrive in command order, so the lowest seq among the busy slots owns this one: with
    // slot 0 at seq 8 and slot 1 at seq 5, it is slot 1.
    for (int k = 0; k < w->opts->depth; k++)
        if (s->slots[k].busy && (i < 0 || s->slots[k].seq < s->slots[i].seq))
            i = k;
    if (i < 0) {
        run_stats_error(&w->stats, "answer to no command");
        return -EPROTO;
    }
    resp_slot *slot = &s->slots[i];
    slot->busy = false;
    s->common.inflight--;
    if (!reply_is_right(w, slot, r))
        slot->failed = true;
    // The DEL goes out even when the SET was answered wrongly, and reuses the slot and its start
    // time. The operation completes on the answer to the DEL, so it is counted once and its
    // latency spans both commands.
    if (slot->cmd == CMD_SET)
        return slot_send(w, i, CMD_DEL, 0);
    // A failed operation frees its slot but adds no completion; reply_is_right has already counted
    // the error.
    if (!slot->failed)
        worker_complete_op(w, slot->op_start_ns, w->opts->size_bytes);
    return 0;
}

int resp_consume(worker *w)
{
    for (;;) {
        resp_reply r{};
        long n = parse_reply(w, &r);
        if (n < 0) {
            run_stats_error(&w->stats, "answer that is not RESP");
            return static_cast<int>(n);
        }
        if (n == 0)
            return 0;
        int rc = handle_reply(w, &r);
        // Must follow handle_reply, which still reads r.data from the receive buffer. It also runs
        // when handling failed, so the answer is not seen twice.
        byte_queue_consume(&w->conn.in, static_cast<size_t>(n));
        if (rc != 0)
            return rc;
    }
}

const session_ops resp_session_ops = {resp_setup,    resp_issue,
                                      resp_consume,  session_common_inflight,
                                      resp_teardown, session_common_destroy};

} // namespace

int resp_session_attach(worker *w)
{
    int rc = session_common_attach(w, sizeof(resp_session));
    if (rc != 0)
        return rc;
    resp_session *s = session_of(w);
    // Worker index and process id give each connection its own string, so its content depends on
    // that worker's seed alone.
    snprintf(s->span_key, sizeof(s->span_key), "tarn-bench:%d:%d:span", static_cast<int>(getpid()),
             w->index);
    snprintf(s->value_key, sizeof(s->value_key), "tarn-bench:%d:%d:v", static_cast<int>(getpid()),
             w->index);
    w->ops = &resp_session_ops;
    return 0;
}
