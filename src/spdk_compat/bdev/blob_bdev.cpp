/* The blobstore device over a bdev: each open is one read/write opener of the bdev, and
 * blobstore I/O maps one to one onto bdev blocks (blocklen is the bdev's block size). */
#include "spdk/blob_bdev.h"
#include "spdk/bdev.h"
#include "spdk/blob.h"
#include "spdk/log.h"
#include "spdk/thread.h"

#include <new>

namespace
{

// Presents a bdev to the blobstore as a table of function pointers. Each read, write, flush, unmap
// or write-zeroes goes through submit_or_queue, which issues it on the open descriptor with
// io_done as the completion. When no I/O record is free, the request is parked on the channel's
// wait list and retry_msg sends it round again. The calls return nothing, so results, including
// submission errors, reach the blobstore through cb_args. The device owns its descriptor from
// creation until destroy.
struct blob_bdev {
    struct spdk_bs_dev bs_dev; /* first, so the blobstore's pointer is ours */
    struct spdk_bdev_desc *desc;
    struct spdk_bdev *bdev;
};

blob_bdev *to_blob_bdev(struct spdk_bs_dev *dev)
{
    return reinterpret_cast<blob_bdev *>(dev);
}

void io_done(struct spdk_bdev_io *bdev_io, bool success, void *arg)
{
    auto *cb_args = static_cast<struct spdk_bs_dev_cb_args *>(arg);
    // Frees the record before the callback, so that a callback which submits its next I/O can
    // reuse it. cb_args is not part of the record and remains usable. The module's own error code
    // is not passed on; a failure becomes -EIO.
    spdk_bdev_free_io(bdev_io);
    cb_args->cb_fn(cb_args->channel, cb_args->cb_arg, success ? 0 : -EIO);
}

/* One blobstore request held back while the channel has no free I/O record. Allocated only
 * on that rare path; retried in order once a record is free. */
struct retry_ctx {
    // Embedded, so queueing needs no second allocation; the context must outlive its time on the
    // wait list.
    struct spdk_bdev_io_wait_entry wait;
    blob_bdev *dev;
    struct spdk_io_channel *channel;
    enum spdk_bdev_io_type type;
    void *payload;
    struct iovec *iov;
    int iovcnt;
    uint64_t lba;
    uint64_t lba_count;
    struct spdk_bs_dev_cb_args *cb_args;
};

void submit_or_queue(blob_bdev *dev, struct spdk_io_channel *channel, enum spdk_bdev_io_type type,
                     void *payload, struct iovec *iov, int iovcnt, uint64_t lba, uint64_t lba_count,
                     struct spdk_bs_dev_cb_args *cb_args);

// Called from the channel's poller when a record is free. The context is copied and freed first
// because the retry may fail for lack of a record again, in which case submit_or_queue allocates a
// new one and joins the end of the list.
void retry_msg(void *arg)
{
    auto *ctx = static_cast<retry_ctx *>(arg);
    retry_ctx copy = *ctx;
    delete ctx;
    submit_or_queue(copy.dev, copy.channel, copy.type, copy.payload, copy.iov, copy.iovcnt,
                    copy.lba, copy.lba_count, copy.cb_args);
}

// Makes one attempt and returns its error unchanged. A non-null iov selects the vectored call;
// otherwise payload is the single buffer.
int submit_once(blob_bdev *dev, struct spdk_io_channel *ch, enum spdk_bdev_io_type type,
                void *payload, struct iovec *iov, int iovcnt, uint64_t lba, uint64_t lba_count,
                struct spdk_bs_dev_cb_args *cb_args)
{
    switch (type) {
    case SPDK_BDEV_IO_TYPE_READ:
        return iov != nullptr ? spdk_bdev_readv_blocks(dev->desc, ch, iov, iovcnt, lba, lba_count,
                                                       io_done, cb_args)
                              : spdk_bdev_read_blocks(dev->desc, ch, payload, lba, lba_count,
                                                      io_done, cb_args);
    case SPDK_BDEV_IO_TYPE_WRITE:
        return iov != nullptr ? spdk_bdev_writev_blocks(dev->desc, ch, iov, iovcnt, lba, lba_count,
                                                        io_done, cb_args)
                              : spdk_bdev_write_blocks(dev->desc, ch, payload, lba, lba_count,
                                                       io_done, cb_args);
    case SPDK_BDEV_IO_TYPE_FLUSH:
        // Ignores lba and lba_count and flushes the whole bdev, asking for its size at the time of
        // the call.
        return spdk_bdev_flush_blocks(dev->desc, ch, 0, spdk_bdev_get_num_blocks(dev->bdev),
                                      io_done, cb_args);
    case SPDK_BDEV_IO_TYPE_UNMAP:
        return spdk_bdev_unmap_blocks(dev->desc, ch, lba, lba_count, io_done, cb_args);
    case SPDK_BDEV_IO_TYPE_WRITE_ZEROES:
        return spdk_bdev_write_zeroes_blocks(dev->desc, ch, lba, lba_count, io_done, cb_args);
    default:
        return -ENOTSUP;
    }
}

// The blobstore hears of each request once: from io_done if it was accepted, or from the call at
// the end if it could be neither submitted nor parked. In that second case the callback runs
// before this function returns.
void submit_or_queue(blob_bdev *dev, struct spdk_io_channel *channel, enum spdk_bdev_io_type type,
                     void *payload, struct iovec *iov, int iovcnt, uint64_t lba, uint64_t lba_count,
                     struct spdk_bs_dev_cb_args *cb_args)
{
    int rc = submit_once(dev, channel, type, payload, iov, iovcnt, lba, lba_count, cb_args);
    if (rc == 0) {
        return;
    }
    // Other errors would fail again on a retry, so only this one is parked.
    if (rc == -ENOMEM) {
        auto *ctx = new (std::nothrow)
            retry_ctx{{}, dev, channel, type, payload, iov, iovcnt, lba, lba_count, cb_args};
        if (ctx != nullptr) {
            ctx->wait.bdev = dev->bdev;
            ctx->wait.cb_fn = retry_msg;
            // Once queued, the context belongs to the wait list, and retry_msg frees it.
            ctx->wait.cb_arg = ctx;
            rc = spdk_bdev_queue_io_wait(dev->bdev, channel, &ctx->wait);
            if (rc == 0) {
                return;
            }
            delete ctx;
        }
        // Any failure to park is reported as the original shortage, whatever code the queueing
        // call gave.
        rc = -ENOMEM;
    }
    cb_args->cb_fn(cb_args->channel, cb_args->cb_arg, rc);
}

// Takes a reference on the calling thread's channel for the bdev, which bb_destroy_channel gives
// back.
struct spdk_io_channel *bb_create_channel(struct spdk_bs_dev *dev)
{
    return spdk_bdev_get_io_channel(to_blob_bdev(dev)->desc);
}

void bb_destroy_channel(struct spdk_bs_dev *, struct spdk_io_channel *channel)
{
    spdk_put_io_channel(channel);
}

// Closes the descriptor and frees the whole object, so dev is invalid on return.
void bb_destroy(struct spdk_bs_dev *dev)
{
    blob_bdev *b = to_blob_bdev(dev);
    spdk_bdev_close(b->desc);
    delete b;
}

// lba and lba_count are in bdev blocks. The payload is not copied, even when the request is
// parked, so it must stay valid until cb_args is called.
void bb_read(struct spdk_bs_dev *dev, struct spdk_io_channel *ch, void *payload, uint64_t lba,
             uint32_t lba_count, struct spdk_bs_dev_cb_args *cb_args)
{
    submit_or_queue(to_blob_bdev(dev), ch, SPDK_BDEV_IO_TYPE_READ, payload, nullptr, 0, lba,
                    lba_count, cb_args);
}

void bb_write(struct spdk_bs_dev *dev, struct spdk_io_channel *ch, void *payload, uint64_t lba,
              uint32_t lba_count, struct spdk_bs_dev_cb_args *cb_args)
{
    submit_or_queue(to_blob_bdev(dev), ch, SPDK_BDEV_IO_TYPE_WRITE, payload, nullptr, 0, lba,
                    lba_count, cb_args);
}

// The iovec array itself, not just the memory it points to, must stay valid until cb_args is
// called, because a parked request keeps only the pointer.
void bb_readv(struct spdk_bs_dev *dev, struct spdk_io_channel *ch, struct iovec *iov, int iovcnt,
              uint64_t lba, uint32_t lba_count, struct spdk_bs_dev_cb_args *cb_args)
{
    submit_or_queue(to_blob_bdev(dev), ch, SPDK_BDEV_IO_TYPE_READ, nullptr, iov, iovcnt, lba,
                    lba_count, cb_args);
}

void bb_writev(struct spdk_bs_dev *dev, struct spdk_io_channel *ch, struct iovec *iov, int iovcnt,
               uint64_t lba, uint32_t lba_count, struct spdk_bs_dev_cb_args *cb_args)
{
    submit_or_queue(to_blob_bdev(dev), ch, SPDK_BDEV_IO_TYPE_WRITE, nullptr, iov, iovcnt, lba,
                    lba_count, cb_args);
}

// The zero range is a placeholder; submit_once puts in the full size of the bdev.
void bb_flush(struct spdk_bs_dev *dev, struct spdk_io_channel *ch,
              struct spdk_bs_dev_cb_args *cb_args)
{
    submit_or_queue(to_blob_bdev(dev), ch, SPDK_BDEV_IO_TYPE_FLUSH, nullptr, nullptr, 0, 0, 0,
                    cb_args);
}

void bb_write_zeroes(struct spdk_bs_dev *dev, struct spdk_io_channel *ch, uint64_t lba,
                     uint64_t lba_count, struct spdk_bs_dev_cb_args *cb_args)
{
    submit_or_queue(to_blob_bdev(dev), ch, SPDK_BDEV_IO_TYPE_WRITE_ZEROES, nullptr, nullptr, 0, lba,
                    lba_count, cb_args);
}

void bb_unmap(struct spdk_bs_dev *dev, struct spdk_io_channel *ch, uint64_t lba, uint64_t lba_count,
              struct spdk_bs_dev_cb_args *cb_args)
{
    submit_or_queue(to_blob_bdev(dev), ch, SPDK_BDEV_IO_TYPE_UNMAP, nullptr, nullptr, 0, lba,
                    lba_count, cb_args);
}

struct spdk_bdev *bb_get_base_bdev(struct spdk_bs_dev *dev)
{
    return to_blob_bdev(dev)->bdev;
}

} // namespace

// On success the caller owns *bs_dev and releases it through its destroy entry. If bs_dev is not
// null, a failure leaves *bs_dev null.
int spdk_bdev_create_bs_dev_ext(const char *bdev_name, spdk_bdev_event_cb_t event_cb,
                                void *event_ctx, struct spdk_bs_dev **bs_dev)
{
    if (bs_dev == nullptr) {
        return -EINVAL;
    }
    *bs_dev = nullptr;
    // Zero-initialized, so entries of the function table that are not set below stay null.
    auto *b = new (std::nothrow) blob_bdev{};
    if (b == nullptr) {
        return -ENOMEM;
    }
    // Opened for writing, since the I/O path refuses writes, unmaps and write-zeroes on a
    // read-only descriptor with -EBADF.
    int rc = spdk_bdev_open_ext(bdev_name, true, event_cb, event_ctx, &b->desc);
    if (rc != 0) {
        if (rc == -ENODEV) {
            SPDK_ERRLOG("bdev %s not found\n", bdev_name != nullptr ? bdev_name : "(null)");
        }
        delete b;
        return rc;
    }
    // Borrowed through the descriptor, so it is closed with it and not released separately.
    b->bdev = spdk_bdev_desc_get_bdev(b->desc);
    struct spdk_bs_dev *d = &b->bs_dev;
    d->create_channel = bb_create_channel;
    d->destroy_channel = bb_destroy_channel;
    d->destroy = bb_destroy;
    d->read = bb_read;
    d->write = bb_write;
    d->readv = bb_readv;
    d->writev = bb_writev;
    d->flush = bb_flush;
    d->write_zeroes = bb_write_zeroes;
    d->unmap = bb_unmap;
    d->get_base_bdev = bb_get_base_bdev;
    d->blocklen = spdk_bdev_get_block_size(b->bdev);
    // Read once here; if the bdev's size changes later, this field does not follow.
    d->blockcnt = spdk_bdev_get_num_blocks(b->bdev);
    *bs_dev = d;
    return 0;
}
