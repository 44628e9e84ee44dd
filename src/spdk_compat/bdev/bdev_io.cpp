/* The bdev I/O path: per-thread channels with a fixed pool of I/O records, validation of
 * each request, dispatch to the module and completion from the channel's poller. */
#include "bdev_internal.h"

#include "spdk/log.h"

namespace
{

// Runs block I/O for one thread's channel from request to callback. A submit call checks the
// request, takes a record from the channel's free list and hands it to the module. The module
// completes it either through the done queue, which channel_poll drains, or by running the
// callback directly. The caller's callback gives the record back with spdk_bdev_free_io, and
// channel_poll then wakes callers that were waiting for one. The free list, done queue, waiters
// and in_module count belong to the channel and have no lock, so everything here must run on the
// channel's thread.
void run_callback(struct spdk_bdev_io *io)
{
    free(io->heap_iovs);
    io->heap_iovs = nullptr;
    io->cb(io, io->status == 0, io->cb_arg);
}

/* Runs on the channel's thread at every poll: the module's reaping, the completions the
 * module left queued, then callers waiting for a free record. */
int channel_poll(void *arg)
{
    auto *ch = static_cast<struct bdev_channel *>(arg);
    int work = 0;
    if (ch->bdev->ops->poll != nullptr) {
        work += ch->bdev->ops->poll(ch);
    }
    /* Detach the queue first: callbacks that submit again are served by the next poll. */
    bdev_io_queue done = ch->done;
    ch->done = bdev_io_queue{};
    while (struct spdk_bdev_io *io = bdev_io_queue_pop(&done)) {
        run_callback(io);
        work++;
    }
    // The free list is checked again before each waiter because no record is reserved for it. With
    // two free records and three waiters that each take one, two run now and the third stays
    // queued for a later poll.
    while (!TAILQ_EMPTY(&ch->waiters) && ch->free_head != nullptr) {
        struct spdk_bdev_io_wait_entry *entry = TAILQ_FIRST(&ch->waiters);
        // Unlink before the call: the callback may free the entry or queue it again.
        TAILQ_REMOVE(&ch->waiters, entry, link);
        entry->cb_fn(entry->cb_arg);
        work++;
    }
    // Comes last, after the callbacks and waiters above have had their chance to submit more I/O.
    if (ch->bdev->ops->flush_queued != nullptr) {
        ch->bdev->ops->flush_queued(ch);
    }
    return work > 0 ? SPDK_POLLER_BUSY : SPDK_POLLER_IDLE;
}

// Flush is not counted as a write, so a descriptor opened read-only may still flush.
bool is_write_type(enum spdk_bdev_io_type type)
{
    return type == SPDK_BDEV_IO_TYPE_WRITE || type == SPDK_BDEV_IO_TYPE_UNMAP ||
           type == SPDK_BDEV_IO_TYPE_WRITE_ZEROES;
}

// Subtracts instead of adding, so a huge offset plus count cannot wrap round and pass. On a
// 100-block bdev, offset 90 with 10 blocks passes (10 <= 10) and 11 blocks fails; offset 100
// passes only with 0 blocks.
bool range_valid(const struct spdk_bdev *bdev, uint64_t offset_blocks, uint64_t num_blocks)
{
    return offset_blocks <= bdev->num_blocks && num_blocks <= bdev->num_blocks - offset_blocks;
}

// The segment lengths must add up to the request exactly, neither short nor long: 8 blocks of 512
// bytes accept 1024 + 3072, but not 4096 + 512. A null base is accepted only on a zero-length
// segment.
bool iov_covers_exactly(const struct iovec *iovs, int iovcnt, uint64_t bytes)
{
    if (iovs == nullptr || iovcnt <= 0) {
        return false;
    }
    uint64_t total = 0;
    for (int i = 0; i < iovcnt; i++) {
        total += iovs[i].iov_len;
        if (iovs[i].iov_len > 0 && iovs[i].iov_base == nullptr) {
            return false;
        }
    }
    return total == bytes;
}

// One request in the form shared by all the entry points. Flush, unmap and write-zeroes leave both
// iovs and buf null.
struct io_request {
    enum spdk_bdev_io_type type;
    struct iovec *iovs; /* null: the single buffer below */
    int iovcnt;
    void *buf;
    uint64_t offset_blocks;
    uint64_t num_blocks;
    spdk_bdev_io_completion_cb cb;
    void *cb_arg;
};

// Returns 0 or the errno for the caller, without touching any channel state. Only reads and writes
// have their buffers checked; a single null buffer passes when the request is zero bytes long.
int check_request(struct spdk_bdev_desc *desc, struct bdev_channel *ch, const io_request &req)
{
    struct spdk_bdev *bdev = desc->bdev;
    if (ch->bdev != bdev || req.cb == nullptr) {
        return -EINVAL;
    }
    if (is_write_type(req.type) && !desc->write) {
        return -EBADF;
    }
    if (!range_valid(bdev, req.offset_blocks, req.num_blocks)) {
        return -EINVAL;
    }
    if (req.type == SPDK_BDEV_IO_TYPE_READ || req.type == SPDK_BDEV_IO_TYPE_WRITE) {
        uint64_t bytes = req.num_blocks * bdev->block_size;
        if (req.iovs != nullptr) {
            if (!iov_covers_exactly(req.iovs, req.iovcnt, bytes)) {
                return -EINVAL;
            }
        } else if (req.buf == nullptr && bytes > 0) {
            return -EINVAL;
        }
    }
    return 0;
}

// A nonzero return means the callback will not run and no record is held. -ENOMEM for an empty
// free list is the case spdk_bdev_queue_io_wait is meant for.
int submit(struct spdk_bdev_desc *desc, struct spdk_io_channel *io_ch, const io_request &req)
{
    if (desc == nullptr || io_ch == nullptr) {
        return -EINVAL;
    }
    auto *ch = static_cast<struct bdev_channel *>(spdk_io_channel_get_ctx(io_ch));
    int rc = check_request(desc, ch, req);
    if (rc != 0) {
        return rc;
    }
    struct spdk_bdev_io *io = ch->free_head;
    if (io == nullptr) {
        return -ENOMEM;
    }
    // The next field links a record into the free list or the done queue, so a record can be on
    // only one of them at a time.
    ch->free_head = io->next;
    io->next = nullptr;
    io->channel = ch;
    io->type = req.type;
    io->offset_blocks = req.offset_blocks;
    io->num_blocks = req.num_blocks;
    io->single_iov = {req.buf, req.num_blocks * ch->bdev->block_size};
    // For a single buffer this points into the record itself, which must therefore stay where it
    // is. A caller's iovec array is kept by pointer, not copied.
    io->iovs = req.iovs != nullptr ? req.iovs : &io->single_iov;
    io->iovcnt = req.iovs != nullptr ? req.iovcnt : 1;
    io->cb = req.cb;
    io->cb_arg = req.cb_arg;
    // Records go back to the free list uncleared, so what the last request left behind has to be
    // reset here.
    io->status = 0;
    io->done_bytes = 0;
    io->cur_iovs = io->iovs;
    io->cur_iovcnt = io->iovcnt;
    io->heap_iovs = nullptr;
    // Counted before the module sees the record, because the module may complete it inside its
    // submit call, and completion decrements the count.
    ch->in_module++;
    // A zero-block flush still goes to the module; the other types have no work to do.
    if (req.num_blocks == 0 && req.type != SPDK_BDEV_IO_TYPE_FLUSH) {
        bdev_io_complete(io, 0); /* nothing to move; completes from the poller */
        return 0;
    }
    rc = ch->bdev->ops->submit(ch, io);
    // The module refused the record, so the count and the free list are put back as they were. A
    // module that returns an error must not also complete the record.
    if (rc != 0) {
        ch->in_module--;
        io->next = ch->free_head;
        ch->free_head = io;
    }
    return rc;
}

} // namespace

void bdev_io_queue_push(bdev_io_queue *q, struct spdk_bdev_io *io)
{
    io->next = nullptr;
    if (q->tail == nullptr) {
        q->head = io;
    } else {
        q->tail->next = io;
    }
    q->tail = io;
}

// Returns null when the queue is empty. Clearing tail with the last record matters because push
// tests tail for emptiness and would otherwise append behind a record that has already left.
struct spdk_bdev_io *bdev_io_queue_pop(bdev_io_queue *q)
{
    struct spdk_bdev_io *io = q->head;
    if (io != nullptr) {
        q->head = io->next;
        if (q->head == nullptr) {
            q->tail = nullptr;
        }
        io->next = nullptr;
    }
    return io;
}

// Queues the record instead of calling back, so a module can use it inside submit without the
// caller's callback running before the submit call returns.
void bdev_io_complete(struct spdk_bdev_io *io, int status)
{
    io->status = status;
    io->channel->in_module--;
    bdev_io_queue_push(&io->channel->done, io);
}

// Unlike bdev_io_complete, runs the callback before returning. The callback may free the record or
// submit more I/O, so the record must not be used afterwards.
void bdev_io_finish(struct spdk_bdev_io *io, int status)
{
    io->status = status;
    io->channel->in_module--;
    run_callback(io);
}

int bdev_channel_create_cb(void *io_device, void *ctx_buf)
{
    auto *bdev = static_cast<struct spdk_bdev *>(io_device);
    auto *ch = static_cast<struct bdev_channel *>(ctx_buf);
    *ch = bdev_channel{};
    ch->bdev = bdev;
    TAILQ_INIT(&ch->waiters);
    ch->records =
        static_cast<struct spdk_bdev_io *>(calloc(bdev_channel_records, sizeof(spdk_bdev_io)));
    if (ch->records == nullptr) {
        return -ENOMEM;
    }
    // Chains the pool in array order: record 0 points to 1, and so on, with null after the last.
    for (uint32_t i = 0; i < bdev_channel_records; i++) {
        ch->records[i].next = i + 1 < bdev_channel_records ? &ch->records[i + 1] : nullptr;
    }
    ch->free_head = &ch->records[0];
    // The module sees a channel whose free list is ready but which has no poller yet. Each later
    // failure undoes the steps before it.
    int rc = bdev->ops->channel_create(bdev, ch);
    if (rc != 0) {
        free(ch->records);
        ch->records = nullptr;
        return rc;
    }
    ch->poller = spdk_poller_register(channel_poll, ch, 0);
    if (ch->poller == nullptr) {
        bdev->ops->channel_destroy(bdev, ch);
        free(ch->records);
        ch->records = nullptr;
        return -ENOMEM;
    }
    return 0;
}

void bdev_channel_destroy_cb(void *io_device, void *ctx_buf)
{
    auto *bdev = static_cast<struct spdk_bdev *>(io_device);
    auto *ch = static_cast<struct bdev_channel *>(ctx_buf);
    // Stopped first, so channel_poll cannot run on a channel the module is tearing down.
    spdk_poller_unregister(&ch->poller);
    /* The module waits here for anything the kernel still holds, so no buffer is written
     * after its owner may have freed it. Callbacks are not run: the channel is gone. */
    bdev->ops->channel_destroy(bdev, ch);
    if (ch->in_module > 0 || ch->done.head != nullptr) {
        SPDK_ERRLOG("bdev %s: I/O channel released with I/O outstanding\n", bdev->name.c_str());
    }
    free(ch->records);
    ch->records = nullptr;
}

struct spdk_io_channel *spdk_bdev_get_io_channel(struct spdk_bdev_desc *desc)
{
    if (desc == nullptr) {
        return nullptr;
    }
    // The bdev's address is the io_device, which the channel callbacks above cast back.
    return spdk_get_io_channel(desc->bdev);
}

int spdk_bdev_read_blocks(struct spdk_bdev_desc *desc, struct spdk_io_channel *ch, void *buf,
                          uint64_t offset_blocks, uint64_t num_blocks,
                          spdk_bdev_io_completion_cb cb, void *cb_arg)
{
    return submit(desc, ch,
                  {SPDK_BDEV_IO_TYPE_READ, nullptr, 0, buf, offset_blocks, num_blocks, cb, cb_arg});
}

int spdk_bdev_write_blocks(struct spdk_bdev_desc *desc, struct spdk_io_channel *ch, void *buf,
                           uint64_t offset_blocks, uint64_t num_blocks,
                           spdk_bdev_io_completion_cb cb, void *cb_arg)
{
    return submit(
        desc, ch,
        {SPDK_BDEV_IO_TYPE_WRITE, nullptr, 0, buf, offset_blocks, num_blocks, cb, cb_arg});
}

int spdk_bdev_readv_blocks(struct spdk_bdev_desc *desc, struct spdk_io_channel *ch,
                           struct iovec *iov, int iovcnt, uint64_t offset_blocks,
                           uint64_t num_blocks, spdk_bdev_io_completion_cb cb, void *cb_arg)
{
    // submit takes null iovs to mean a single buffer, so without this check a null array with zero
    // blocks would be accepted.
    if (iov == nullptr) {
        return -EINVAL;
    }
    return submit(
        desc, ch,
        {SPDK_BDEV_IO_TYPE_READ, iov, iovcnt, nullptr, offset_blocks, num_blocks, cb, cb_arg});
}

int spdk_bdev_writev_blocks(struct spdk_bdev_desc *desc, struct spdk_io_channel *ch,
                            struct iovec *iov, int iovcnt, uint64_t offset_blocks,
                            uint64_t num_blocks, spdk_bdev_io_completion_cb cb, void *cb_arg)
{
    if (iov == nullptr) {
        return -EINVAL;
    }
    return submit(
        desc, ch,
        {SPDK_BDEV_IO_TYPE_WRITE, iov, iovcnt, nullptr, offset_blocks, num_blocks, cb, cb_arg});
}

int spdk_bdev_flush_blocks(struct spdk_bdev_desc *desc, struct spdk_io_channel *ch,
                           uint64_t offset_blocks, uint64_t num_blocks,
                           spdk_bdev_io_completion_cb cb, void *cb_arg)
{
    return submit(
        desc, ch,
        {SPDK_BDEV_IO_TYPE_FLUSH, nullptr, 0, nullptr, offset_blocks, num_blocks, cb, cb_arg});
}

int spdk_bdev_unmap_blocks(struct spdk_bdev_desc *desc, struct spdk_io_channel *ch,
                           uint64_t offset_blocks, uint64_t num_blocks,
                           spdk_bdev_io_completion_cb cb, void *cb_arg)
{
    // With no buffer, the record's single iovec has a null base but the full byte length, so a
    // module must go by the type and not touch the iovec.
    return submit(
        desc, ch,
        {SPDK_BDEV_IO_TYPE_UNMAP, nullptr, 0, nullptr, offset_blocks, num_blocks, cb, cb_arg});
}

int spdk_bdev_write_zeroes_blocks(struct spdk_bdev_desc *desc, struct spdk_io_channel *ch,
                                  uint64_t offset_blocks, uint64_t num_blocks,
                                  spdk_bdev_io_completion_cb cb, void *cb_arg)
{
    return submit(desc, ch,
                  {SPDK_BDEV_IO_TYPE_WRITE_ZEROES, nullptr, 0, nullptr, offset_blocks, num_blocks,
                   cb, cb_arg});
}

// Puts the record at the head of the free list and wakes nobody; waiters are served by
// channel_poll. Call it once per completed record, since a second call would corrupt the list.
void spdk_bdev_free_io(struct spdk_bdev_io *bdev_io)
{
    if (bdev_io == nullptr) {
        return;
    }
    struct bdev_channel *ch = bdev_io->channel;
    bdev_io->next = ch->free_head;
    ch->free_head = bdev_io;
}

int spdk_bdev_queue_io_wait(struct spdk_bdev *bdev, struct spdk_io_channel *ch,
                            struct spdk_bdev_io_wait_entry *entry)
{
    if (bdev == nullptr || ch == nullptr || entry == nullptr || entry->cb_fn == nullptr) {
        return -EINVAL;
    }
    auto *bch = static_cast<struct bdev_channel *>(spdk_io_channel_get_ctx(ch));
    if (bch->bdev != bdev) {
        return -EINVAL;
    }
    // The entry is linked in place, so the caller must keep it alive until its callback runs.
    // Waiters are served first come, first served, and only from the poller, even if a record is
    // free now.
    TAILQ_INSERT_TAIL(&bch->waiters, entry, link);
    return 0;
}
