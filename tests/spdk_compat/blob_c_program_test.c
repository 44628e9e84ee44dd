/* A first blob program, in C, against the layer's public headers only: start the environment
 * and the thread library, load a JSON configuration with a RAM bdev, open it as a blobstore
 * device, init a store, create, resize, sync, write, read back, close, delete, unload, load
 * again (clean), and shut everything down. Exit status 0 on success. */
#include "spdk/stdinc.h"

#include "spdk/bdev.h"
#include "spdk/blob.h"
#include "spdk/blob_bdev.h"
#include "spdk/env.h"
#include "spdk/init.h"
#include "spdk/log.h"
#include "spdk/thread.h"

/* One object serves every operation in turn, so only one may be in flight at a time. The handles
   stay in place between steps for the next call to use. */
struct state {
    bool done;
    int rc;
    struct spdk_blob_store *bs;
    struct spdk_blob *blob;
    spdk_blob_id id;
};

static struct spdk_thread *g_thread;

/* Polls the thread until a callback sets done, then clears it for the next operation. If the
   callback already ran inside the starting call, the loop is skipped. Each started operation needs
   exactly one wait, or a stale flag would end the next wait early. */
static void wait_done(struct state *s)
{
    while (!s->done) {
        spdk_thread_poll(g_thread, 0, 0);
    }
    s->done = false;
}

/* The other callbacks store their handle first and then end here, so done is set only when the
   whole result is in place. */
static void op_done(void *arg, int rc)
{
    struct state *s = arg;
    s->rc = rc;
    s->done = true;
}

static void init_done(int rc, void *arg)
{
    op_done(arg, rc);
}

/* Shutdown reports no status, so success is recorded for it. */
static void fini_done(void *arg)
{
    op_done(arg, 0);
}

static void bs_done(void *arg, struct spdk_blob_store *bs, int rc)
{
    struct state *s = arg;
    s->bs = bs;
    op_done(arg, rc);
}

static void id_done(void *arg, spdk_blob_id id, int rc)
{
    struct state *s = arg;
    s->id = id;
    op_done(arg, rc);
}

static void blob_done(void *arg, struct spdk_blob *blob, int rc)
{
    struct state *s = arg;
    s->blob = blob;
    op_done(arg, rc);
}

/* Events can be ignored because the store is unloaded before shutdown removes the bdev. */
static void bdev_event(enum spdk_bdev_event_type type, struct spdk_bdev *bdev, void *ctx)
{
    (void)type;
    (void)bdev;
    (void)ctx;
}

/* Returns 1 from the enclosing function, so it fits only functions returning int. Helpers pass the
   failure up to main, where it becomes the exit status. */
#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond);                     \
            return 1;                                                                              \
        }                                                                                          \
    } while (0)

static int write_config(const char *path)
{
    FILE *f = fopen(path, "w");
    if (f == NULL) {
        return -1;
    }
    /* 16384 blocks of 4096 bytes make a 64 MiB disk. */
    fprintf(f, "{\"subsystems\":[{\"subsystem\":\"bdev\",\"config\":[{\"method\":"
               "\"bdev_malloc_create\",\"params\":{\"name\":\"Malloc0\",\"num_blocks\":16384,"
               "\"block_size\":4096}}]}]}");
    /* The buffered text may reach the file only here, so the result of closing is the result of
       the write. */
    return fclose(f);
}

/* Each call makes a new device, because the blobstore takes over the one it is given and unloading
   gives it up. */
static int load_store(struct state *s, bool fresh)
{
    struct spdk_bs_dev *dev = NULL;
    CHECK(spdk_bdev_create_bs_dev_ext("Malloc0", bdev_event, NULL, &dev) == 0);
    if (fresh) {
        spdk_bs_init(dev, NULL, bs_done, s);
    } else {
        spdk_bs_load(dev, NULL, bs_done, s);
    }
    wait_done(s);
    CHECK(s->rc == 0 && s->bs != NULL);
    return 0;
}

static int blob_round_trip(struct state *s)
{
    struct spdk_blob_opts opts;
    spdk_blob_opts_init(&opts, sizeof(opts));
    spdk_bs_create_blob_ext(s->bs, &opts, id_done, s);
    wait_done(s);
    /* The id was zeroed at the start of main, so a non-zero value shows that the callback
       delivered one. */
    CHECK(s->rc == 0 && s->id != 0);
    spdk_bs_open_blob(s->bs, s->id, blob_done, s);
    wait_done(s);
    CHECK(s->rc == 0);
    /* A blob made with default options has no clusters, so it must grow before anything can be
       written. */
    spdk_blob_resize(s->blob, 2, op_done, s);
    wait_done(s);
    CHECK(s->rc == 0 && spdk_blob_get_num_clusters(s->blob) == 2);
    spdk_blob_sync_md(s->blob, op_done, s);
    wait_done(s);
    CHECK(s->rc == 0);

    uint64_t unit = spdk_bs_get_io_unit_size(s->bs);
    struct spdk_io_channel *ch = spdk_bs_alloc_io_channel(s->bs);
    CHECK(ch != NULL);
    char *w = spdk_dma_zmalloc(4 * unit, unit, NULL), *r = spdk_dma_zmalloc(4 * unit, unit, NULL);
    CHECK(w != NULL && r != NULL);
    memset(w, 0x5a, 4 * unit);
    /* Offset and length count io units, not bytes: this covers units 10 to 13, matching the
       buffers of 4 units. */
    spdk_blob_io_write(s->blob, ch, w, 10, 4, op_done, s);
    wait_done(s);
    CHECK(s->rc == 0);
    spdk_blob_io_read(s->blob, ch, r, 10, 4, op_done, s);
    wait_done(s);
    CHECK(s->rc == 0 && memcmp(w, r, 4 * unit) == 0);
    spdk_dma_free(w);
    spdk_dma_free(r);
    spdk_bs_free_io_channel(ch);

    spdk_blob_close(s->blob, op_done, s);
    wait_done(s);
    CHECK(s->rc == 0);
    /* The blob was closed first because SPDK refuses to delete one that is still open. */
    spdk_bs_delete_blob(s->bs, s->id, op_done, s);
    wait_done(s);
    CHECK(s->rc == 0);
    return 0;
}

int main(void)
{
    struct spdk_env_opts env;
    struct state s;
    char path[] = "/tmp/tarn_blob_c_XXXXXX";
    /* mkstemp writes the final name into path, which is why path is an array and not a pointer to
       a literal. */
    int fd = mkstemp(path);
    CHECK(fd >= 0);
    close(fd);
    CHECK(write_config(path) == 0);

    memset(&s, 0, sizeof(s));
    spdk_env_opts_init(&env);
    env.name = "blob_c_program";
    CHECK(spdk_env_init(&env) == 0);
    CHECK(spdk_thread_lib_init(NULL, 0) == 0);
    g_thread = spdk_thread_create("app", NULL);
    CHECK(g_thread != NULL);
    /* Makes this the current SPDK thread, which the asynchronous calls below need for their
       messages and channels. */
    spdk_set_thread(g_thread);

    spdk_subsystem_init_from_json_config(path, "/var/tmp/spdk.sock", init_done, &s, true);
    wait_done(&s);
    /* Removed only after the wait, since the file may be read during polling, and before the
       check, so a failed start leaves no file behind. */
    unlink(path);
    CHECK(s.rc == 0);

    CHECK(load_store(&s, true) == 0);
    CHECK(blob_round_trip(&s) == 0);
    spdk_bs_unload(s.bs, op_done, &s);
    wait_done(&s);
    CHECK(s.rc == 0);
    CHECK(load_store(&s, false) == 0);
    /* The only blob was deleted before the unload, so every data cluster must be free again after
       the reload. */
    CHECK(spdk_bs_free_cluster_count(s.bs) == spdk_bs_total_data_cluster_count(s.bs));
    spdk_bs_unload(s.bs, op_done, &s);
    wait_done(&s);
    CHECK(s.rc == 0);

    spdk_subsystem_fini(fini_done, &s);
    wait_done(&s);
    spdk_thread_exit(g_thread);
    /* Exit only starts the process; the thread must be polled until it has finished, and may be
       destroyed only then. */
    while (!spdk_thread_is_exited(g_thread)) {
        spdk_thread_poll(g_thread, 0, 0);
    }
    spdk_thread_destroy(g_thread);
    spdk_thread_lib_fini();
    spdk_env_fini();
    printf("blob C program: ok\n");
    return 0;
}
