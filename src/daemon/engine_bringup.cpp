/* Blobstore bring-up on the metadata thread: apply the SPDK JSON configuration, open the bdev
 * as a blobstore device, load its store, or initialise one when the device holds none; then
 * poll the metadata thread for the rest of the process.
 *
 * A store is initialised only when the load reports that the device holds no blobstore
 * (-EILSEQ). Every other load failure, and a load that does not complete in time, ends the
 * bring-up with its status and leaves the device as it is: a store that may be intact is
 * never overwritten. */
#include <cerrno>
#include <cstdio>

#include "daemon/engine_startup.h"
#include "spdk/init.h"

#ifndef TARN_DEFAULT_JSON_CONFIG
#error "TARN_DEFAULT_JSON_CONFIG (absolute path of src/tarnnvme.json) must be defined"
#endif

namespace
{

constexpr const char *rpc_addr = "/var/tmp/spdk.sock";

/* The bring-up's completion records. It runs once per process, and a completion may still
 * arrive after its wait gave up, so the records live for the whole process. Metadata thread
 * only. */
struct json_load_ctx g_json_load_rec;
struct bs_init_ctx g_bs_load_rec;
struct bs_init_ctx g_bs_init_rec;

void adopt_blobstore(const char *bdev_name, struct spdk_blob_store *bs)
{
    g_engine.bs = bs;
    g_engine.io_unit_size = spdk_bs_get_io_unit_size(bs);
    g_engine.cluster_size = spdk_bs_get_cluster_size(bs);
    SPDK_NOTICELOG("Blobstore ready on bdev=%s io_unit=%lu cluster=%lu\n", bdev_name,
                   g_engine.io_unit_size, g_engine.cluster_size);
}

/* Names the bdevs that exist, after the configured one was not found: usually the name is
 * mistyped or the configuration creates another. */
void log_present_bdevs(const char *bdev_name)
{
    char names[512] = "";
    size_t used = 0;
    for (struct spdk_bdev *bdev = spdk_bdev_first(); bdev != nullptr && used < sizeof(names);
         bdev = spdk_bdev_next(bdev)) {
        int n = snprintf(names + used, sizeof(names) - used, "%s%s", used == 0 ? "" : ", ",
                         spdk_bdev_get_name(bdev));
        used += n > 0 ? static_cast<size_t>(n) : 0;
    }
    SPDK_ERRLOG("no bdev named \"%s\"; the bdevs present are: %s\n", bdev_name,
                used == 0 ? "none" : names);
}

/* The device holds no blobstore: initialise one on a fresh device object (the failed load
 * disposed of the first). */
int init_fresh_blobstore(const char *bdev_name, struct spdk_thread *thread)
{
    struct spdk_bs_dev *dev = nullptr;
    int rc = spdk_bdev_create_bs_dev_ext(bdev_name, tarn_spdk_bdev_event_cb, nullptr, &dev);
    if (rc != 0) {
        SPDK_ERRLOG("spdk_bdev_create_bs_dev_ext(fallback) failed: %d\n", rc);
        g_engine.bs_dev = nullptr;
        return rc;
    }
    g_engine.bs_dev = dev;
    g_bs_init_rec = {};
    spdk_bs_init(dev, nullptr, bs_init_cb, &g_bs_init_rec);
    rc = wait_done_init(&g_bs_init_rec.done, &g_bs_init_rec.rc, thread, "bs_init");
    if (rc != 0) {
        /* A late completion must not install this store either. */
        g_bs_init_rec.abandoned = true;
        g_engine.bs_dev = nullptr;
        return rc;
    }
    adopt_blobstore(bdev_name, g_bs_init_rec.bs);
    return 0;
}

} // namespace

void *md_poller_fn(void *arg)
{
    auto *ctx = static_cast<struct thread_bootstrap_ctx *>(arg);
    struct tarn_io_thread *slot = &g_engine.thread_pool[0];
    spdk_set_thread(slot->thread);

    int rc = load_json_config(slot->thread, ctx->json_file);
    if (rc != 0) {
        SPDK_ERRLOG("load_json_config failed: %d\n", rc);
        engine_thread_report(ctx, rc);
        return nullptr;
    }
    rc = open_bdev_and_init_bs(ctx->bdev_name, slot->thread);
    if (rc != 0) {
        engine_thread_report(ctx, rc);
        return nullptr;
    }
    engine_thread_report(ctx, 0);
    slot->ready.store(true, std::memory_order_release);
    engine_poll_forever(slot);
}

int load_json_config(struct spdk_thread *thread, const char *json_file)
{
    const char *path = json_file != nullptr ? json_file : TARN_DEFAULT_JSON_CONFIG;
    g_json_load_rec = {};
    spdk_subsystem_init_from_json_config(path, rpc_addr, json_app_load_done, &g_json_load_rec,
                                         true);
    return wait_done_init(&g_json_load_rec.done, &g_json_load_rec.rc, thread, "load_json_config");
}

int open_bdev_and_init_bs(const char *bdev_name, struct spdk_thread *thread)
{
    struct spdk_bs_dev *dev = nullptr;
    int rc = spdk_bdev_create_bs_dev_ext(bdev_name, tarn_spdk_bdev_event_cb, nullptr, &dev);
    if (rc != 0) {
        SPDK_ERRLOG("spdk_bdev_create_bs_dev_ext failed: %d\n", rc);
        if (rc == -ENODEV) {
            log_present_bdevs(bdev_name);
        }
        return rc;
    }
    g_engine.bs_dev = dev;
    g_bs_load_rec = {};
    spdk_bs_load(dev, nullptr, bs_init_cb, &g_bs_load_rec);
    rc = wait_done_init(&g_bs_load_rec.done, &g_bs_load_rec.rc, thread, "bs_load");
    if (rc == 0) {
        adopt_blobstore(bdev_name, g_bs_load_rec.bs);
        return 0;
    }
    if (rc == -ETIMEDOUT) {
        /* The load still owns the device object and may yet complete; it is abandoned, and
         * nothing else is started on the device. */
        g_bs_load_rec.abandoned = true;
        g_engine.bs_dev = nullptr;
        SPDK_ERRLOG("bs_load did not complete in %lu ms; bdev=%s left untouched, no blobstore "
                    "initialised\n",
                    bringup_wait_ms, bdev_name);
        return rc;
    }
    if (rc != -EILSEQ) {
        g_engine.bs_dev = nullptr;
        SPDK_ERRLOG("bs_load failed (%d); bdev=%s may hold a blobstore and is left untouched, "
                    "no blobstore initialised\n",
                    rc, bdev_name);
        return rc;
    }
    SPDK_NOTICELOG("bs_load failed (%d), fallback to bs_init\n", rc);
    return init_fresh_blobstore(bdev_name, thread);
}

int wait_done_init(bool *done_ptr, int32_t *rc_ptr, struct spdk_thread *thread, const char *op)
{
    const uint64_t deadline_ms = now_mono_ms() + bringup_wait_ms;
    while (!*done_ptr) {
        spdk_thread_poll(thread, 0, 0);
        if (now_mono_ms() >= deadline_ms) {
            SPDK_ERRLOG("%s timeout\n", op);
            return -ETIMEDOUT;
        }
    }
    if (*rc_ptr != 0) {
        SPDK_ERRLOG("%s failed: %d\n", op, *rc_ptr);
        return *rc_ptr;
    }
    return 0;
}

void json_app_load_done(int rc, void *arg)
{
    auto *rec = static_cast<struct json_load_ctx *>(arg);
    rec->rc = rc;
    rec->done = true;
}

void bs_init_cb(void *arg, struct spdk_blob_store *bs, int bserrno)
{
    auto *rec = static_cast<struct bs_init_ctx *>(arg);
    if (rec->abandoned) {
        /* Its wait gave up: the engine runs without this store, whatever it delivers. */
        SPDK_ERRLOG("blobstore operation completed after its time-out (%d); result not used\n",
                    bserrno);
    }
    rec->rc = bserrno;
    rec->bs = bs;
    rec->done = true;
}

void tarn_spdk_bdev_event_cb(enum spdk_bdev_event_type type, struct spdk_bdev *bdev,
                             void *event_ctx)
{
    (void)event_ctx;
    if (type == SPDK_BDEV_EVENT_REMOVE) {
        SPDK_NOTICELOG("bdev removed: %s\n", spdk_bdev_get_name(bdev));
    }
}
