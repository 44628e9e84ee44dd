/* RESET_BLOBSTORE: destroys the blobstore and initialises a new one on the same bdev.
 *
 * Taken on the main thread only while no handle exists and no CREATE, OPEN or DELETE chain is
 * under way; while it runs dispatch refuses every other request -EBUSY. On the metadata
 * thread the chain then has every I/O thread give up its channel, destroys the store, opens a
 * new device object over the bdev, initialises the new store, has every I/O thread take a
 * channel of it, answers, and only then gives the flag back. Each I/O thread's channel is
 * freed and allocated on that thread; a poller on the metadata thread sends the requests
 * (again, while a thread's message queue is full) and waits for every thread's report. */
#include <atomic>
#include <cerrno>
#include <new>

#include "daemon/engine_ops.h"
#include "daemon/engine_startup.h"
#include "proto/ipc_proto.h"

namespace
{

/* True from the moment a reset is taken until its answer has been queued. Taken and, on a
 * refusal, given back on the main thread; given back by the chain on the metadata thread. */
std::atomic<bool> g_bs_resetting{false};

/* CREATE, OPEN and DELETE chains under way (md_chain_begin/end). */
std::atomic<uint32_t> g_md_chains{0};

} // namespace

/* The reset chain's context; freed by blobstore_reset_finish. */
struct reset_ctx {
    struct tarn_req *req;
    /* The I/O threads' channel round: which step runs on each thread, how many threads were
     * asked so far (metadata thread only) and how many have not reported yet. */
    spdk_msg_fn channel_step;
    void (*after_channels)(struct reset_ctx *rctx);
    int32_t slots_asked;
    std::atomic<int32_t> slots_pending;
    std::atomic<int32_t> channel_failures; /* new channels that could not be allocated */
    struct spdk_poller *poller;
    int32_t status; /* outcome of the store's destroy and initialisation */
};

namespace
{

void blobstore_reset_finish(struct reset_ctx *rctx, int status)
{
    struct tarn_resp *resp = engine_resp_alloc(rctx->req, status);
    if (resp == nullptr) {
        SPDK_ERRLOG("blobstore_reset_finish: calloc resp failed\n");
        engine_req_free(rctx->req);
        delete rctx;
        g_bs_resetting.store(false, std::memory_order_seq_cst);
        return;
    }
    engine_req_free(rctx->req);
    delete rctx;
    engine_resp_push(resp);
    g_bs_resetting.store(false, std::memory_order_seq_cst);
}

/* ---- The I/O threads' channels ------------------------------------------------------- */

struct tarn_io_thread *io_slot(int32_t index)
{
    return &g_engine.thread_pool[1 + index];
}

/* The I/O slot whose SPDK thread runs the caller. */
struct tarn_io_thread *calling_io_slot(int32_t *slot_index)
{
    for (int32_t i = 0; i < g_engine.io_thread_count; ++i) {
        if (io_slot(i)->thread == spdk_get_thread()) {
            *slot_index = i + 1;
            return io_slot(i);
        }
    }
    return nullptr;
}

/* On an I/O thread: gives up the channel of the store about to be destroyed. */
void put_channel_msg(void *arg)
{
    auto *rctx = static_cast<reset_ctx *>(arg);
    int32_t slot_index = 0;
    struct tarn_io_thread *slot = calling_io_slot(&slot_index);
    if (slot != nullptr && slot->channel != nullptr) {
        spdk_bs_free_io_channel(slot->channel);
        slot->channel = nullptr;
    }
    rctx->slots_pending.fetch_sub(1, std::memory_order_acq_rel);
}

/* On an I/O thread: takes a channel of the store the engine serves from now on. */
void get_channel_msg(void *arg)
{
    auto *rctx = static_cast<reset_ctx *>(arg);
    int32_t slot_index = 0;
    struct tarn_io_thread *slot = calling_io_slot(&slot_index);
    if (slot != nullptr) {
        slot->channel = spdk_bs_alloc_io_channel(g_engine.bs);
        if (slot->channel == nullptr) {
            SPDK_ERRLOG("blobstore_reset: io_thread[%d]: alloc io_channel failed\n", slot_index);
            rctx->channel_failures.fetch_add(1, std::memory_order_relaxed);
        }
    }
    rctx->slots_pending.fetch_sub(1, std::memory_order_acq_rel);
}

/* Metadata thread poller: asks the threads not asked yet, then waits for their reports. */
int channel_round_poll(void *arg)
{
    auto *rctx = static_cast<reset_ctx *>(arg);
    while (rctx->slots_asked < g_engine.io_thread_count) {
        struct tarn_io_thread *slot = io_slot(rctx->slots_asked);
        if (spdk_thread_send_msg(slot->thread, rctx->channel_step, rctx) != 0) {
            return SPDK_POLLER_IDLE; /* the thread's queue is full: again on the next poll */
        }
        ++rctx->slots_asked;
    }
    if (rctx->slots_pending.load(std::memory_order_acquire) != 0) {
        return SPDK_POLLER_IDLE;
    }
    spdk_poller_unregister(&rctx->poller);
    rctx->after_channels(rctx);
    return SPDK_POLLER_BUSY;
}

/* Runs `step` on every I/O thread, then `after` on the metadata thread. 0, or -ENOMEM when
 * the round cannot be started (nothing was asked of the threads). */
int channel_round(struct reset_ctx *rctx, spdk_msg_fn step, void (*after)(struct reset_ctx *))
{
    rctx->channel_step = step;
    rctx->after_channels = after;
    rctx->slots_asked = 0;
    rctx->slots_pending.store(g_engine.io_thread_count, std::memory_order_relaxed);
    rctx->poller = spdk_poller_register(channel_round_poll, rctx, 0);
    if (rctx->poller == nullptr) {
        SPDK_ERRLOG("blobstore_reset: poller_register failed\n");
        return -ENOMEM;
    }
    return 0;
}

/* ---- The store ----------------------------------------------------------------------- */

void answer_after_channels(struct reset_ctx *rctx)
{
    int status = rctx->status;
    if (status == 0 && rctx->channel_failures.load(std::memory_order_relaxed) != 0) {
        status = -ENOMEM;
    }
    blobstore_reset_finish(rctx, status);
}

/* Ends the chain: with a store, every I/O thread takes a channel of it first. */
void end_with_store_channels(struct reset_ctx *rctx, int status)
{
    rctx->status = status;
    if (g_engine.bs == nullptr) {
        blobstore_reset_finish(rctx, status);
        return;
    }
    if (channel_round(rctx, get_channel_msg, answer_after_channels) != 0) {
        blobstore_reset_finish(rctx, status != 0 ? status : -ENOMEM);
    }
}

void forget_store()
{
    g_engine.bs = nullptr;
    g_engine.bs_dev = nullptr;
    g_engine.io_unit_size = 0;
    g_engine.cluster_size = 0;
}

void blobstore_reset_init_done_cb(void *arg, struct spdk_blob_store *bs, int bserrno)
{
    auto *rctx = static_cast<reset_ctx *>(arg);
    if (bserrno != 0) {
        SPDK_ERRLOG("blobstore_reset: bs_init failed: %d\n", bserrno);
        forget_store();
        blobstore_reset_finish(rctx, bserrno);
        return;
    }
    g_engine.bs = bs;
    g_engine.io_unit_size = spdk_bs_get_io_unit_size(bs);
    g_engine.cluster_size = spdk_bs_get_cluster_size(bs);
    SPDK_NOTICELOG("blobstore_reset done: io_unit=%lu cluster=%lu\n", g_engine.io_unit_size,
                   g_engine.cluster_size);
    end_with_store_channels(rctx, 0);
}

void blobstore_reset_destroy_done_cb(void *arg, int bserrno)
{
    auto *rctx = static_cast<reset_ctx *>(arg);
    if (bserrno != 0) {
        SPDK_ERRLOG("blobstore_reset: bs_destroy failed: %d\n", bserrno);
        /* Open blobs and a lack of memory are reported before the store is touched; any
         * other failure comes after the store and its device were released. */
        if (bserrno != -EBUSY && bserrno != -ENOMEM) {
            forget_store();
        }
        end_with_store_channels(rctx, bserrno);
        return;
    }
    forget_store();
    struct spdk_bs_dev *dev = nullptr;
    const int rc =
        spdk_bdev_create_bs_dev_ext(g_engine.bdev_name, tarn_spdk_bdev_event_cb, nullptr, &dev);
    if (rc != 0) {
        SPDK_ERRLOG("blobstore_reset: spdk_bdev_create_bs_dev_ext failed: %d\n", rc);
        blobstore_reset_finish(rctx, rc);
        return;
    }
    g_engine.bs_dev = dev;
    spdk_bs_init(dev, nullptr, blobstore_reset_init_done_cb, rctx);
}

void destroy_after_channels(struct reset_ctx *rctx)
{
    spdk_bs_destroy(g_engine.bs, blobstore_reset_destroy_done_cb, rctx);
}

/* Gives the flag back and answers a reset refused on the main thread. */
int refuse(struct tarn_req *req, int status)
{
    g_bs_resetting.store(false, std::memory_order_seq_cst);
    push_err_resp(req, status);
    return status;
}

} // namespace

bool io_engine_reset_in_progress()
{
    return g_bs_resetting.load(std::memory_order_seq_cst);
}

void md_chain_begin()
{
    g_md_chains.fetch_add(1, std::memory_order_seq_cst);
}

void md_chain_end()
{
    g_md_chains.fetch_sub(1, std::memory_order_seq_cst);
}

int blobstore_reset(struct tarn_req *req)
{
    if (req == nullptr) {
        return -EINVAL;
    }
    if (g_bs_resetting.exchange(true, std::memory_order_seq_cst)) {
        push_err_resp(req, -EALREADY);
        return -EALREADY;
    }
    /* Chains first: a chain that ended before this load had put its handle in the table
     * before it ended, so the table test below sees it. */
    if (g_md_chains.load(std::memory_order_seq_cst) != 0 || !engine_handle_cache_empty()) {
        return refuse(req, -EBUSY);
    }
    return post_md_first_step<reset_ctx>(req, do_blobstore_reset, md_hold::none, refuse);
}

void do_blobstore_reset(void *arg)
{
    auto *rctx = static_cast<reset_ctx *>(arg);
    if (g_engine.bs == nullptr || g_engine.bs_dev == nullptr) {
        blobstore_reset_finish(rctx, -EIO);
        return;
    }
    /* Without the round the store and every channel stay as they are. */
    const int rc = channel_round(rctx, put_channel_msg, destroy_after_channels);
    if (rc != 0) {
        blobstore_reset_finish(rctx, rc);
    }
}
