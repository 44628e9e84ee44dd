/* The libaio engine: one kernel AIO context per channel. submit only prepares the record's
 * control block; the poller reaps events, runs callbacks, then submits what is prepared in
 * one io_submit. Short transfers and -EAGAIN are prepared again from where they stopped.
 * What the kernel's AIO cannot take (unmap and write-zeroes, and fdsync where it is refused)
 * goes to a helper thread of the channel, started at its first use, and is reaped by the same
 * poller, so callbacks still run on the channel's thread. While the helper zeroes, the
 * channel's other I/O waits for it before it goes to the kernel. */
#include "file_disk.h"
#include "file_worker.h"

#include "spdk/log.h"

#include <libaio.h>

#include <new>

namespace
{

/* Events the kernel context holds at once; the rest wait in `prepared`. Kept below the pool
 * size because the system-wide limit (fs.aio-max-nr) is shared by every process. */
constexpr int aio_events = 256;

struct aio_channel {
    io_context_t ctx;
    file_worker *worker;                         /* null until first needed */
    struct iocb *prepared[bdev_channel_records]; /* FIFO of blocks not submitted yet */
    uint32_t prepared_count;
    uint32_t in_kernel;
    struct io_event events[aio_events];
};

aio_channel *aio_of(struct bdev_channel *ch)
{
    return static_cast<aio_channel *>(ch->module_ch);
}

void prepare(struct bdev_channel *ch, struct spdk_bdev_io *io)
{
    aio_channel *a = aio_of(ch);
    file_disk *disk = file_disk_of(ch);
    long long pos = static_cast<long long>(file_io_position(io, ch->bdev->block_size));
    struct iocb *cb = &io->aio_cb;
    switch (io->type) {
    case SPDK_BDEV_IO_TYPE_READ:
        io_prep_preadv(cb, disk->fd, io->cur_iovs, io->cur_iovcnt, pos);
        break;
    case SPDK_BDEV_IO_TYPE_WRITE:
        io_prep_pwritev(cb, disk->fd, io->cur_iovs, io->cur_iovcnt, pos);
        break;
    default: /* FLUSH */
        io_prep_fdsync(cb, disk->fd);
        break;
    }
    cb->data = io;
    a->prepared[a->prepared_count++] = cb;
}

/* Hands the record's blocking call to the helper thread; where no helper can be started, the
 * call is made at once on this thread, as the only way left to serve it. */
void run_on_worker(struct bdev_channel *ch, struct spdk_bdev_io *io)
{
    aio_channel *a = aio_of(ch);
    if (a->worker == nullptr) {
        int rc = file_worker_start(file_disk_of(ch), ch->bdev->block_size, &a->worker);
        if (rc != 0) {
            SPDK_ERRLOG("bdev %s: cannot start a helper thread (%d); zeroing and syncs block "
                        "the channel's thread\n",
                        ch->bdev->name.c_str(), rc);
            bdev_io_complete(io,
                             file_disk_blocking_call(file_disk_of(ch), ch->bdev->block_size, io));
            return;
        }
    }
    file_worker_submit(a->worker, io);
}

int aio_submit(struct bdev_channel *ch, struct spdk_bdev_io *io)
{
    switch (io->type) {
    case SPDK_BDEV_IO_TYPE_UNMAP:
    case SPDK_BDEV_IO_TYPE_WRITE_ZEROES:
        run_on_worker(ch, io);
        return 0;
    case SPDK_BDEV_IO_TYPE_FLUSH:
        if (file_disk_of(ch)->no_aio_fdsync.load(std::memory_order_relaxed)) {
            run_on_worker(ch, io);
            return 0;
        }
        prepare(ch, io);
        return 0;
    case SPDK_BDEV_IO_TYPE_READ:
    case SPDK_BDEV_IO_TYPE_WRITE:
        prepare(ch, io);
        return 0;
    default:
        return -ENOTSUP;
    }
}

void reap_one(struct bdev_channel *ch, struct spdk_bdev_io *io, long res)
{
    int rc;
    if (io->type == SPDK_BDEV_IO_TYPE_FLUSH) {
        rc = res == -EAGAIN || res == -EINTR ? 1 : (res < 0 ? static_cast<int>(res) : 0);
    } else {
        rc = file_io_account(io, res, ch->bdev->block_size);
    }
    if (rc == 1) {
        prepare(ch, io);
        return;
    }
    bdev_io_finish(io, rc);
}

int aio_poll(struct bdev_channel *ch)
{
    aio_channel *a = aio_of(ch);
    int reaped = a->worker != nullptr ? file_worker_reap(a->worker) : 0;
    if (a->in_kernel == 0) {
        return reaped;
    }
    struct timespec no_wait = {0, 0};
    int n = io_getevents(a->ctx, 0, aio_events, a->events, &no_wait);
    for (int i = 0; i < n; i++) {
        auto *io = static_cast<struct spdk_bdev_io *>(a->events[i].data);
        a->in_kernel--;
        reap_one(ch, io, static_cast<long>(a->events[i].res));
    }
    return reaped + (n > 0 ? n : 0);
}

/* The first block was refused at submission: fail it, or for fdsync, which some kernels and
 * file systems do not take through AIO, remember that and sync directly. */
void refuse_first(struct bdev_channel *ch, int rc)
{
    aio_channel *a = aio_of(ch);
    auto *io = static_cast<struct spdk_bdev_io *>(a->prepared[0]->data);
    a->prepared_count--;
    memmove(&a->prepared[0], &a->prepared[1], sizeof(a->prepared[0]) * a->prepared_count);
    if (io->type == SPDK_BDEV_IO_TYPE_FLUSH && rc == -EINVAL) {
        file_disk_of(ch)->no_aio_fdsync.store(true, std::memory_order_relaxed);
        run_on_worker(ch, io);
        return;
    }
    bdev_io_finish(io, rc);
}

void aio_flush_queued(struct bdev_channel *ch)
{
    aio_channel *a = aio_of(ch);
    /* A file system runs fallocate under the file's lock and after waiting for the file's
     * direct I/O, and an io_submit that meets the lock waits in the kernel: so while this
     * channel's helper zeroes, what the channel prepared stays here, and its thread stays
     * free. Letting them overlap made metadata chains on ext4 about a fifth slower. */
    if (a->worker != nullptr && file_worker_zeroing(a->worker) > 0) {
        return;
    }
    while (a->prepared_count > 0 && a->in_kernel < aio_events) {
        long room = aio_events - a->in_kernel;
        long count = a->prepared_count < room ? a->prepared_count : room;
        int n = io_submit(a->ctx, count, a->prepared);
        if (n == -EAGAIN || n == -EINTR || n == 0) {
            return; /* retried at the next poll */
        }
        if (n < 0) {
            refuse_first(ch, n);
            continue;
        }
        a->in_kernel += static_cast<uint32_t>(n);
        a->prepared_count -= static_cast<uint32_t>(n);
        memmove(&a->prepared[0], &a->prepared[n], sizeof(a->prepared[0]) * a->prepared_count);
    }
}

int aio_channel_create(struct spdk_bdev *bdev, struct bdev_channel *ch)
{
    auto *a = new (std::nothrow) aio_channel{};
    if (a == nullptr) {
        return -ENOMEM;
    }
    int rc = io_setup(aio_events, &a->ctx);
    if (rc != 0) {
        SPDK_ERRLOG("bdev %s: cannot set up a libaio context: %d\n", bdev->name.c_str(), rc);
        delete a;
        return rc;
    }
    ch->module_ch = a;
    return 0;
}

/* Waits for everything the kernel and the helper hold, so no buffer is touched after the
 * channel is gone. */
void aio_channel_destroy(struct spdk_bdev *, struct bdev_channel *ch)
{
    aio_channel *a = aio_of(ch);
    if (a == nullptr) {
        return;
    }
    while (a->in_kernel > 0) {
        int n = io_getevents(a->ctx, 1, aio_events, a->events, nullptr);
        if (n < 0 && n != -EINTR) {
            break;
        }
        a->in_kernel -= n > 0 ? static_cast<uint32_t>(n) : 0;
    }
    if (a->worker != nullptr) {
        file_worker_stop(a->worker);
    }
    io_destroy(a->ctx);
    delete a;
    ch->module_ch = nullptr;
}

} // namespace

const bdev_module_ops file_aio_ops = {
    "libaio", aio_channel_create, aio_channel_destroy, aio_submit,
    aio_poll, aio_flush_queued,   file_bdev_destruct,
};
