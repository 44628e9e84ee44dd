/* The libaio engine: one kernel AIO context per channel. submit only prepares the record's
 * control block; the poller reaps events, runs callbacks, then submits what is prepared in
 * one io_submit. Short transfers and -EAGAIN are prepared again from where they stopped.
 * What kernel AIO cannot do (unmap and write-zeroes, and fdsync where it is not taken) runs on
 * a helper thread of the channel, so the channel's own thread never waits for it. */
#include "file_disk.h"

#include "spdk/log.h"

#include <libaio.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

namespace
{

/* The channel's helper thread, started at its first use. */
struct aio_helper {
    file_disk *disk;
    std::mutex mu;
    std::condition_variable wake;
    bdev_io_queue todo; /* guarded by mu */
    bdev_io_queue done; /* guarded by mu; status set */
    bool stop = false;  /* guarded by mu */
    std::thread thread;
    uint32_t outstanding = 0; /* channel thread: handed over and not reaped */
};

/* The blocking call a record stands for: 0 or a negative errno. */
int run_blocking(file_disk *disk, uint32_t block_size, struct spdk_bdev_io *io)
{
    if (io->type == SPDK_BDEV_IO_TYPE_FLUSH) {
        return fdatasync(disk->fd) == 0 ? 0 : -errno;
    }
    return file_disk_zero(disk, io->offset_blocks * block_size, bdev_io_bytes(io, block_size),
                          io->type == SPDK_BDEV_IO_TYPE_UNMAP);
}

void helper_main(aio_helper *h, uint32_t block_size)
{
    std::unique_lock lock(h->mu);
    for (;;) {
        h->wake.wait(lock, [h] { return h->stop || h->todo.head != nullptr; });
        struct spdk_bdev_io *io = bdev_io_queue_pop(&h->todo);
        if (io == nullptr) {
            return; /* stopped with nothing left */
        }
        lock.unlock();
        io->status = run_blocking(h->disk, block_size, io);
        lock.lock();
        bdev_io_queue_push(&h->done, io);
    }
}

/* Events the kernel context holds at once; the rest wait in `prepared`. Kept below the pool
 * size because the system-wide limit (fs.aio-max-nr) is shared by every process. */
constexpr int k_aio_events = 256;

struct aio_channel {
    io_context_t ctx;
    aio_helper *helper;                            /* null until first needed */
    struct iocb *prepared[k_bdev_channel_records]; /* FIFO of blocks not submitted yet */
    uint32_t prepared_count;
    uint32_t in_kernel;
    struct io_event events[k_aio_events];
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

/* Hands a record to the helper thread; without one (no thread could be started) it is done
 * at once on this thread. */
void run_on_helper(struct bdev_channel *ch, struct spdk_bdev_io *io)
{
    aio_channel *a = aio_of(ch);
    if (a->helper == nullptr) {
        auto *h = new (std::nothrow) aio_helper{};
        if (h != nullptr) {
            h->disk = file_disk_of(ch);
            try {
                h->thread = std::thread(helper_main, h, ch->bdev->block_size);
                a->helper = h;
            } catch (...) {
                delete h;
            }
        }
    }
    if (a->helper == nullptr) {
        bdev_io_complete(io, run_blocking(file_disk_of(ch), ch->bdev->block_size, io));
        return;
    }
    {
        std::lock_guard lock(a->helper->mu);
        bdev_io_queue_push(&a->helper->todo, io);
    }
    a->helper->wake.notify_one();
    a->helper->outstanding++;
}

/* Completes what the helper thread has finished; returns how many. */
int reap_helper(struct bdev_channel *ch)
{
    aio_helper *h = aio_of(ch)->helper;
    if (h == nullptr || h->outstanding == 0) {
        return 0;
    }
    bdev_io_queue finished;
    {
        std::lock_guard lock(h->mu);
        finished = h->done;
        h->done = bdev_io_queue{};
    }
    int n = 0;
    while (struct spdk_bdev_io *io = bdev_io_queue_pop(&finished)) {
        h->outstanding--;
        bdev_io_finish(io, io->status);
        n++;
    }
    return n;
}

/* A data sync where the kernel's AIO does not take fdsync. */
void flush_now(struct bdev_channel *ch, struct spdk_bdev_io *io)
{
    run_on_helper(ch, io);
}

int aio_submit(struct bdev_channel *ch, struct spdk_bdev_io *io)
{
    switch (io->type) {
    case SPDK_BDEV_IO_TYPE_UNMAP:
    case SPDK_BDEV_IO_TYPE_WRITE_ZEROES:
        run_on_helper(ch, io);
        return 0;
    case SPDK_BDEV_IO_TYPE_FLUSH:
        if (file_disk_of(ch)->no_aio_fdsync.load(std::memory_order_relaxed)) {
            flush_now(ch, io);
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
    int reaped = reap_helper(ch);
    if (a->in_kernel == 0) {
        return reaped;
    }
    struct timespec no_wait = {0, 0};
    int n = io_getevents(a->ctx, 0, k_aio_events, a->events, &no_wait);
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
        flush_now(ch, io);
        return;
    }
    bdev_io_finish(io, rc);
}

void aio_flush_queued(struct bdev_channel *ch)
{
    aio_channel *a = aio_of(ch);
    while (a->prepared_count > 0 && a->in_kernel < k_aio_events) {
        long room = k_aio_events - a->in_kernel;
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
    int rc = io_setup(k_aio_events, &a->ctx);
    if (rc != 0) {
        SPDK_ERRLOG("bdev %s: cannot set up a libaio context: %d\n", bdev->name.c_str(), rc);
        delete a;
        return rc;
    }
    ch->module_ch = a;
    return 0;
}

/* Waits for everything the kernel holds, so no buffer is touched after the channel is gone. */
void aio_channel_destroy(struct spdk_bdev *, struct bdev_channel *ch)
{
    aio_channel *a = aio_of(ch);
    if (a == nullptr) {
        return;
    }
    while (a->in_kernel > 0) {
        int n = io_getevents(a->ctx, 1, k_aio_events, a->events, nullptr);
        if (n < 0 && n != -EINTR) {
            break;
        }
        a->in_kernel -= n > 0 ? static_cast<uint32_t>(n) : 0;
    }
    if (a->helper != nullptr) { /* it finishes what it holds, then stops */
        {
            std::lock_guard lock(a->helper->mu);
            a->helper->stop = true;
        }
        a->helper->wake.notify_one();
        a->helper->thread.join();
        if (a->helper->outstanding > 0) {
            SPDK_ERRLOG("bdev %s: channel freed with zeroing or syncs outstanding\n",
                        ch->bdev->name.c_str());
        }
        delete a->helper;
    }
    io_destroy(a->ctx);
    delete a;
    ch->module_ch = nullptr;
}

} // namespace

const bdev_module_ops k_file_aio_ops = {
    "libaio", aio_channel_create, aio_channel_destroy, aio_submit,
    aio_poll, aio_flush_queued,   file_bdev_destruct,
};
