// Blob reads and writes through per-thread channels. Each channel owns a fixed pool of
// operations (max_channel_ops) and its own device channel; the I/O path takes no lock. An
// operation is split at cluster boundaries into device requests, at most max_pieces at a time.
#include <cstring>
#include <new>

#include "spdk/env.h"
#include "store_internal.h"

using namespace tarn::blob;

namespace
{

// Bounds the pieces array in io_op, so op_pump finds a free piece whenever in_flight is below
// this.
constexpr uint32_t max_pieces = 4;

struct bs_channel;
struct io_op;

// One device request of an operation. It lives inside the operation because the device gets a
// pointer to args and hands cb_arg, this piece, back to piece_done on completion.
struct io_piece {
    spdk_bs_dev_cb_args args;
    io_op *op;
    bool busy;
};

// Only active operations hold a map and may have device requests, so a freeze waits for those
// alone. Queued ones sit on the channel's frozen list, and claiming ones are with the md thread
// getting a cluster. Both go through op_submit again, which checks the frozen flag anew.
enum class op_state { idle, active, queued, claiming };

struct io_op {
    io_op *next; // free list or frozen queue
    bs_channel *ch;
    spdk_blob *blob;
    const cluster_map *map; // the map this operation translates with, while active
    uint8_t *payload;
    uint64_t offset_units;
    uint64_t length_units;
    uint64_t cursor_units; // offset of the first unit not yet sent to the device
    bool write;
    // True while op_pump is looping. A completion that arrives inside a device call then only
    // updates the counters and does not re-enter op_pump or finish the operation under it.
    bool submitting;
    op_state state;
    // First error of the operation. While claiming, it carries the claim's result from the md
    // thread back to the channel.
    int status;
    uint32_t in_flight;
    uint64_t claim_cluster;
    spdk_blob_op_complete cb;
    void *cb_arg;
    io_piece pieces[max_pieces];
};

struct drain_wait {
    drain_wait *next;
    spdk_blob *blob;
    uint32_t remaining; // active operations of blob on this channel
    spdk_io_channel_iter *iter;
};

// Touched only on the channel's own thread.
struct bs_channel {
    spdk_blob_store *bs;
    spdk_io_channel *dev_channel;
    spdk_thread *thread;
    io_op *ops; // max_channel_ops of them
    uint32_t op_count;
    io_op *free_ops;
    io_op *frozen_head; // operations waiting for their blob to thaw, in arrival order
    io_op *frozen_tail;
    drain_wait *drains;
};

void op_submit(io_op *op);

// Puts the operation back on the free list before calling back, so the callback can start another
// I/O even when the pool was empty. Everything needed later is copied out first, since that new
// I/O may reuse this very operation.
void op_finish(io_op *op, int rc)
{
    bs_channel *ch = op->ch;
    bool was_active = op->state == op_state::active;
    spdk_blob *blob = op->blob;
    auto cb = op->cb;
    void *arg = op->cb_arg;
    op->state = op_state::idle;
    op->next = ch->free_ops;
    ch->free_ops = op;
    if (was_active) {
        for (drain_wait **p = &ch->drains; *p != nullptr;) {
            drain_wait *d = *p;
            // The countdown runs only for a matching blob. With three operations active when the
            // freeze arrived, the third one to finish removes the wait and lets the channel
            // iteration move on.
            if (d->blob == blob && --d->remaining == 0) {
                *p = d->next;
                spdk_for_each_channel_continue(d->iter, 0);
                delete d;
            } else {
                p = &d->next;
            }
        }
    }
    cb(arg, rc);
}

void piece_done(spdk_io_channel *, void *cb_arg, int bserrno);

// Sends the next pieces of an active operation to the device.
void op_pump(io_op *op)
{
    spdk_blob_store *bs = op->ch->bs;
    const uint64_t unit = bs->dev->blocklen;
    const uint64_t units_per_cluster = bs->geo.cluster_bytes / unit;
    const uint64_t end = op->offset_units + op->length_units;
    op->submitting = true;
    // Stops at the first error, at the end of the range or with all pieces in flight. In the last
    // case piece_done calls op_pump again and the loop resumes from cursor_units.
    while (op->status == 0 && op->cursor_units < end && op->in_flight < max_pieces) {
        uint64_t cluster = op->cursor_units / units_per_cluster;
        uint32_t data_cluster = cluster_map_get(op->map, cluster);
        // Units left in the current cluster. With 256 units per cluster and the cursor at 300, the
        // cluster is 1 and len is 256 - 44 = 212.
        uint64_t len = units_per_cluster - op->cursor_units % units_per_cluster;
        // Consecutive data clusters make one device request.
        uint64_t next = cluster + 1;
        // The first test keeps the map lookup inside the range that op_submit checked. The second
        // limits how far a request grows, as len is later cast to 32 bits. If clusters 1, 2 and 3
        // map to 40, 41 and 50, the request covers 1 and 2 and the next one starts at 3.
        while (op->cursor_units + len < end && len < (1u << 30) &&
               data_cluster != unallocated_cluster &&
               cluster_map_get(op->map, next) == data_cluster + (next - cluster)) {
            len += units_per_cluster;
            next++;
        }
        if (len > end - op->cursor_units) {
            len = end - op->cursor_units;
        }
        uint8_t *buf = op->payload + (op->cursor_units - op->offset_units) * unit;
        if (data_cluster == unallocated_cluster) {
            // Only reads get here: a thin blob's hole reads as zeros.
            std::memset(buf, 0, len * unit);
            op->cursor_units += len;
            continue;
        }
        // Continuing the example with data_start_cluster 2 and data cluster 40: (2 + 40) * 256 +
        // 44 = 10796.
        uint64_t lba = (bs->geo.data_start_cluster + data_cluster) * units_per_cluster +
                       op->cursor_units % units_per_cluster;
        io_piece *piece = nullptr;
        for (auto &p : op->pieces) {
            if (!p.busy) {
                piece = &p;
                break;
            }
        }
        // The piece, the count and the cursor are updated before the device call, because the
        // completion may run inside it and undo busy and in_flight.
        piece->busy = true;
        op->in_flight++;
        op->cursor_units += len;
        if (op->write) {
            bs->dev->write(bs->dev, op->ch->dev_channel, buf, lba, static_cast<uint32_t>(len),
                           &piece->args);
        } else {
            bs->dev->read(bs->dev, op->ch->dev_channel, buf, lba, static_cast<uint32_t>(len),
                          &piece->args);
        }
    }
    op->submitting = false;
    // After an error the operation still waits for the requests in flight, since they use the
    // payload and the pieces. A read that met only holes also ends here, before the submitting
    // call returns. Callers must not touch op after op_pump, as it may already be finished and
    // reused.
    if (op->in_flight == 0 && (op->status != 0 || op->cursor_units == end)) {
        op_finish(op, op->status);
    }
}

// Keeps the first error and ignores later ones. Unless op_pump is already running for this
// operation, it calls op_pump to send more pieces or finish.
void piece_done(spdk_io_channel *, void *cb_arg, int bserrno)
{
    auto *piece = static_cast<io_piece *>(cb_arg);
    io_op *op = piece->op;
    piece->busy = false;
    op->in_flight--;
    if (bserrno != 0 && op->status == 0) {
        op->status = bserrno;
    }
    if (!op->submitting) {
        op_pump(op);
    }
}

void op_fail_unstarted(io_op *op, int rc);

// Runs on the channel's thread, where the operation's state and the channel's lists may be changed
// again.
void claim_reply(void *arg)
{
    auto *op = static_cast<io_op *>(arg);
    int rc = op->status;
    if (rc != 0) {
        op_fail_unstarted(op, rc);
        return;
    }
    // Starting over from the top matters: the blob may have been frozen, or its map replaced,
    // while the claim was under way.
    op_submit(op); // looks for the next hole, or starts the write
}

void claim_reply_retry(void *arg);

void send_claim_reply(io_op *op)
{
    if (spdk_thread_send_msg(op->ch->thread, claim_reply, op) != 0) {
        // The channel's queue is full: try again from the md thread's next poll.
        if (spdk_thread_send_msg(op->ch->bs->md_thread, claim_reply_retry, op) != 0) {
            SPDK_ERRLOG("blob write lost its claim reply\n");
        }
    }
}

void claim_reply_retry(void *arg)
{
    send_claim_reply(static_cast<io_op *>(arg));
}

void claimed_on_md(void *arg, int rc)
{
    auto *op = static_cast<io_op *>(arg);
    op->status = rc;
    send_claim_reply(op);
}

// Runs on the md thread. The operation itself is the message argument, so the round trip allocates
// nothing here.
void claim_on_md(void *arg)
{
    auto *op = static_cast<io_op *>(arg);
    thin_claim(op->blob, op->claim_cluster, claimed_on_md, op);
}

// For a write to a thin blob: the first cluster of the range not yet allocated, or UINT64_MAX.
uint64_t first_hole(const io_op *op, const cluster_map *map)
{
    const uint64_t units_per_cluster = op->ch->bs->geo.cluster_bytes / op->ch->bs->dev->blocklen;
    // Last cluster touched, inclusive. With 256 units per cluster, offset 200 and length 100 give
    // 299 / 256 = 1, so clusters 0 and 1 are checked. A length of zero would underflow here;
    // blob_io completes such calls earlier.
    uint64_t last = (op->offset_units + op->length_units - 1) / units_per_cluster;
    for (uint64_t c = op->offset_units / units_per_cluster; c <= last; c++) {
        if (cluster_map_get(map, c) == unallocated_cluster) {
            return c;
        }
    }
    return UINT64_MAX;
}

// For operations that never reached the device. Clearing the state first keeps op_finish from
// counting down a drain that did not include this operation.
void op_fail_unstarted(io_op *op, int rc)
{
    op->state = op_state::idle;
    op_finish(op, rc);
}

// Common entry for new I/O, thawed I/O and writes back from a claim. It runs on the channel's
// thread and either queues the operation, fails it, sends it for a claim or starts it.
void op_submit(io_op *op)
{
    spdk_blob *blob = op->blob;
    bs_channel *ch = op->ch;
    // io_freeze sets this flag before it visits the channels. An operation that still saw it clear
    // is therefore active, claiming or done by the time freeze_channel runs on this thread, and a
    // later one queues here.
    if (blob->frozen.load(std::memory_order_seq_cst)) {
        op->state = op_state::queued;
        op->next = nullptr;
        if (ch->frozen_tail) {
            ch->frozen_tail->next = op;
        } else {
            ch->frozen_head = op;
        }
        ch->frozen_tail = op;
        return;
    }
    const cluster_map *map = blob->map.load(std::memory_order_acquire);
    const uint64_t units_per_cluster = ch->bs->geo.cluster_bytes / ch->bs->dev->blocklen;
    uint64_t end = op->offset_units + op->length_units;
    // Guards against offset plus length wrapping around and against the multiplication
    // overflowing. With 10 clusters of 256 units, an end of 2560 is accepted and 2561 fails.
    if (end < op->offset_units || map->num_clusters > UINT64_MAX / units_per_cluster ||
        end > map->num_clusters * units_per_cluster) {
        op_fail_unstarted(op, -EINVAL);
        return;
    }
    // One hole is claimed per round trip. A write over three holes goes to the md thread three
    // times before any of its data is sent.
    if (op->write && blob->thin) {
        uint64_t hole = first_hole(op, map);
        if (hole != UINT64_MAX) {
            op->state = op_state::claiming;
            op->claim_cluster = hole;
            int rc = spdk_thread_send_msg(ch->bs->md_thread, claim_on_md, op);
            if (rc != 0) {
                op_fail_unstarted(op, rc);
            }
            return;
        }
    }
    op->state = op_state::active;
    // The range was checked against this same map, so the operation keeps it to the end and a
    // later change of blob->map does not affect its lookups.
    op->map = map;
    op->cursor_units = op->offset_units;
    op->status = 0;
    op_pump(op);
}

// Must be called on the thread that owns the channel, because it takes from the free list without
// a lock. An empty pool is reported as -ENOMEM through the callback, before the call returns.
void blob_io(spdk_blob *blob, spdk_io_channel *channel, void *payload, uint64_t offset,
             uint64_t length, spdk_blob_op_complete cb_fn, void *cb_arg, bool write)
{
    if (length == 0) {
        cb_fn(cb_arg, 0);
        return;
    }
    auto *ch = static_cast<bs_channel *>(spdk_io_channel_get_ctx(channel));
    io_op *op = ch->free_ops;
    if (op == nullptr) {
        cb_fn(cb_arg, -ENOMEM);
        return;
    }
    ch->free_ops = op->next;
    op->next = nullptr;
    op->blob = blob;
    op->payload = static_cast<uint8_t *>(payload);
    op->offset_units = offset;
    op->length_units = length;
    op->write = write;
    op->status = 0;
    op->in_flight = 0;
    op->cb = cb_fn;
    op->cb_arg = cb_arg;
    op_submit(op);
}

int channel_create(void *io_device, void *ctx_buf)
{
    auto *bs = static_cast<spdk_blob_store *>(io_device);
    auto *ch = static_cast<bs_channel *>(ctx_buf);
    *ch = bs_channel{};
    ch->bs = bs;
    ch->thread = spdk_get_thread();
    ch->op_count = bs->max_channel_ops;
    // At least one entry is requested because calloc may return null for a count of zero, which
    // would look like a failure. The zeroed memory also leaves the operations idle and their
    // pieces not busy.
    ch->ops = static_cast<io_op *>(std::calloc(ch->op_count ? ch->op_count : 1, sizeof(io_op)));
    if (ch->ops == nullptr) {
        return -ENOMEM;
    }
    ch->dev_channel = bs->dev->create_channel(bs->dev);
    if (ch->dev_channel == nullptr) {
        std::free(ch->ops);
        return -ENOMEM;
    }
    for (uint32_t i = 0; i < ch->op_count; i++) {
        io_op *op = &ch->ops[i];
        // These links and callback arguments stay fixed for the channel's life; blob_io fills in
        // only the fields of a single I/O.
        op->ch = ch;
        for (auto &p : op->pieces) {
            p.op = op;
            p.args.cb_fn = piece_done;
            p.args.channel = ch->dev_channel;
            p.args.cb_arg = &p;
        }
        op->next = ch->free_ops;
        ch->free_ops = op;
    }
    return 0;
}

void channel_destroy(void *io_device, void *ctx_buf)
{
    auto *bs = static_cast<spdk_blob_store *>(io_device);
    auto *ch = static_cast<bs_channel *>(ctx_buf);
    for (uint32_t i = 0; i < ch->op_count; i++) {
        if (ch->ops[i].state != op_state::idle) {
            SPDK_ERRLOG("blobstore channel freed with I/O outstanding\n");
            break;
        }
    }
    bs->dev->destroy_channel(bs->dev, ch->dev_channel);
    std::free(ch->ops);
}

struct freeze_ctx {
    spdk_blob *blob;
    io_done done;
    void *arg;
};

// Counts the blob's active operations on this channel. If there are some, the iterator is parked
// in a drain_wait and op_finish continues it after the last one; otherwise the iteration goes on
// at once.
void freeze_channel(spdk_io_channel_iter *i)
{
    auto *fc = static_cast<freeze_ctx *>(spdk_io_channel_iter_get_ctx(i));
    auto *ch =
        static_cast<bs_channel *>(spdk_io_channel_get_ctx(spdk_io_channel_iter_get_channel(i)));
    uint32_t active = 0;
    for (uint32_t k = 0; k < ch->op_count; k++) {
        if (ch->ops[k].state == op_state::active && ch->ops[k].blob == fc->blob) {
            active++;
        }
    }
    if (active == 0) {
        spdk_for_each_channel_continue(i, 0);
        return;
    }
    auto *d = new (std::nothrow) drain_wait{ch->drains, fc->blob, active, i};
    if (d == nullptr) {
        spdk_for_each_channel_continue(i, -ENOMEM);
        return;
    }
    ch->drains = d;
}

// Splits the queue by blob, keeping arrival order in both parts, then resubmits the operations of
// the thawed blob.
void thaw_channel(spdk_io_channel_iter *i)
{
    auto *fc = static_cast<freeze_ctx *>(spdk_io_channel_iter_get_ctx(i));
    auto *ch =
        static_cast<bs_channel *>(spdk_io_channel_get_ctx(spdk_io_channel_iter_get_channel(i)));
    io_op *keep_head = nullptr, *keep_tail = nullptr, *ready = nullptr, *ready_tail = nullptr;
    for (io_op *op = ch->frozen_head; op != nullptr;) {
        io_op *next = op->next;
        op->next = nullptr;
        io_op **head = op->blob == fc->blob ? &ready : &keep_head;
        io_op **tail = op->blob == fc->blob ? &ready_tail : &keep_tail;
        if (*tail) {
            (*tail)->next = op;
        } else {
            *head = op;
        }
        *tail = op;
        op = next;
    }
    // Stored before resubmitting, because op_submit appends to this same queue if the blob has
    // been frozen again.
    ch->frozen_head = keep_head;
    ch->frozen_tail = keep_tail;
    while (ready != nullptr) {
        // Read before op_submit, which may relink the operation into the frozen queue or the free
        // list.
        io_op *next = ready->next;
        op_submit(ready);
        ready = next;
    }
    spdk_for_each_channel_continue(i, 0);
}

// Runs after the last channel, for both freeze and thaw, and frees the context they shared.
void freeze_done(spdk_io_channel_iter *i, int status)
{
    auto *fc = static_cast<freeze_ctx *>(spdk_io_channel_iter_get_ctx(i));
    io_done done = fc->done;
    void *arg = fc->arg;
    delete fc;
    done(arg, status);
}

void start_iteration(spdk_blob *blob, spdk_channel_msg fn, io_done done, void *arg)
{
    auto *fc = new (std::nothrow) freeze_ctx{blob, done, arg};
    if (fc == nullptr) {
        done(arg, -ENOMEM);
        return;
    }
    spdk_for_each_channel(blob->bs, fn, fc, freeze_done);
}

} // namespace

namespace tarn::blob
{

void io_device_register(spdk_blob_store *bs)
{
    spdk_io_device_register(bs, channel_create, channel_destroy, sizeof(bs_channel), "blobstore");
    bs->io_device_registered = true;
}

// When done gets status 0, no channel has an active operation on the blob and new ones are
// queuing. The flag has to be set before the iteration, or I/O could start on a channel already
// visited.
void io_freeze(spdk_blob *blob, io_done done, void *arg)
{
    blob->frozen.store(true, std::memory_order_seq_cst);
    start_iteration(blob, freeze_channel, done, arg);
}

// The flag is cleared first; otherwise op_submit would put the thawed operations straight back in
// the queue.
void io_unfreeze(spdk_blob *blob, io_done done, void *arg)
{
    blob->frozen.store(false, std::memory_order_seq_cst);
    start_iteration(blob, thaw_channel, done, arg);
}

} // namespace tarn::blob

struct spdk_io_channel *spdk_bs_alloc_io_channel(struct spdk_blob_store *bs)
{
    return spdk_get_io_channel(bs);
}

void spdk_bs_free_io_channel(struct spdk_io_channel *channel)
{
    spdk_put_io_channel(channel);
}

// Offset and length count device blocks, not bytes.
void spdk_blob_io_read(struct spdk_blob *blob, struct spdk_io_channel *channel, void *payload,
                       uint64_t offset, uint64_t length, spdk_blob_op_complete cb_fn, void *cb_arg)
{
    blob_io(blob, channel, payload, offset, length, cb_fn, cb_arg, false);
}

void spdk_blob_io_write(struct spdk_blob *blob, struct spdk_io_channel *channel, void *payload,
                        uint64_t offset, uint64_t length, spdk_blob_op_complete cb_fn, void *cb_arg)
{
    blob_io(blob, channel, payload, offset, length, cb_fn, cb_arg, true);
}
