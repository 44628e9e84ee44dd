// Blobstore benchmark on one SPDK thread: 4 KiB random reads and writes at queue depth 1 and
// 32 and 1 MiB sequential ones through a blob, beside the same io_patterns on the raw blobstore
// device, on a RAM bdev and on a file through io_uring (or libaio); metadata operations per
// second; and the time to load a store that was never unloaded holding many blobs, with the
// device's read bandwidth over the same bytes as reference.
//
// usage: tarn_blob_bench [--dir DIR] [--seconds S] [--blobs N] [--module uring|aio]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "spdk/blob.h"
#include "spdk/blob_bdev.h"
#include "spdk/env.h"
#include "spdk/init.h"
#include "spdk/log.h"
#include "spdk/thread.h"

#include "bdev_json.h"
#include "io_patterns.h"
#include "spdk_completion.h"

namespace
{

using clock_type = std::chrono::steady_clock;
spdk_thread *g_thread;

struct options {
    std::string dir = "/tmp";
    double seconds = 1.0;
    uint64_t blobs = 100000;
    std::string file_method = "bdev_uring_create"; // the file bdevs' module
};

// Takes the flag by reference because a completion callback sets it during the polls; a copy would
// never change. It has no timeout, so the callback must come.
void poll_until(const bool &done)
{
    while (!done) {
        spdk_thread_poll(g_thread, 0, 0);
    }
}

void no_events(spdk_bdev_event_type, spdk_bdev *, void *) {}

// Exits on failure, so callers need no check. A caller either hands the device to spdk_bs_init or
// spdk_bs_load, which take it over, or destroys it itself.
spdk_bs_dev *open_dev(const char *name)
{
    spdk_bs_dev *dev = nullptr;
    if (spdk_bdev_create_bs_dev_ext(name, no_events, nullptr, &dev) != 0) {
        fprintf(stderr, "cannot open bdev %s\n", name);
        exit(1);
    }
    return dev;
}

// Keeps `depth` I/O in flight for the run's time through submit(slot, buf, offset_units).
struct io_run {
    const pattern *p;
    uint64_t unit_bytes;
    uint64_t span_units; // I/O positions lie in [0, span_units)
    // Called with the run, the io_slot as a void pointer and the offset in units; it must lead to
    // exactly one io_done for that slot.
    std::function<void(io_run *, void *, uint64_t)> submit;
    std::vector<void *> bufs;
    std::mt19937_64 rng{7};
    uint64_t next_seq = 0, completed = 0;
    uint32_t in_flight = 0;
    bool failed = false;
    clock_type::time_point deadline;

    // Offsets are multiples of the I/O size. With 4096-byte units a 1 MiB I/O is 256 units; a span
    // of 131072 units has 512 slots, so next_seq 513 wraps to slot 1 and offset 256.
    uint64_t next_offset()
    {
        uint64_t io_units = p->io_bytes / unit_bytes;
        uint64_t slots = span_units / io_units;
        uint64_t slot = p->random ? rng() % slots : next_seq++ % slots;
        return slot * io_units;
    }
};

struct io_slot {
    io_run *run;
    void *buf;
};

void start_io(io_slot *s);

// Ends one I/O and starts the next from the same slot until the deadline passes or something
// fails; the rest then drain. A failed I/O still counts as completed.
void io_done(io_slot *s, int rc)
{
    io_run *run = s->run;
    run->in_flight--;
    run->completed++;
    run->failed |= rc != 0;
    if (clock_type::now() < run->deadline && !run->failed) {
        start_io(s);
    }
}

void start_io(io_slot *s)
{
    // Counted before the submit, so a completion that arrives inside submit finds its own I/O in
    // in_flight.
    s->run->in_flight++;
    s->run->submit(s->run, s, s->run->next_offset());
}

// Starts one I/O per slot and polls until io_done lets the queue run empty. Callbacks hold
// pointers into slots, so the vector is sized once and no buffer is freed before in_flight is 0.
// The measured time includes the final drain.
double run_pattern(io_run &run, double seconds)
{
    std::vector<io_slot> slots(run.p->depth);
    for (auto &s : slots) {
        s.run = &run;
        s.buf = spdk_dma_zmalloc(run.p->io_bytes, 4096, nullptr);
        std::memset(s.buf, 0x3c, run.p->io_bytes);
    }
    auto start = clock_type::now();
    run.deadline = start + std::chrono::duration_cast<clock_type::duration>(
                               std::chrono::duration<double>(seconds));
    for (auto &s : slots) {
        start_io(&s);
    }
    while (run.in_flight > 0) {
        spdk_thread_poll(g_thread, 0, 0);
    }
    double secs = std::chrono::duration<double>(clock_type::now() - start).count();
    for (auto &s : slots) {
        spdk_dma_free(s.buf);
    }
    if (run.failed) {
        fprintf(stderr, "%s: I/O failed\n", run.p->name);
    }
    return static_cast<double>(run.completed) / secs;
}

// Heap context of one raw I/O. The device uses args until the callback, so it cannot live on the
// stack of the submitting function, which returns first.
struct dev_io {
    spdk_bs_dev_cb_args args;
    io_slot *slot;
};

void raw_done(spdk_io_channel *, void *arg, int rc)
{
    auto *d = static_cast<dev_io *>(arg);
    io_slot *s = d->slot;
    // Freed before io_done, which may submit the slot's next I/O with a new dev_io.
    delete d;
    io_done(s, rc);
}

void blob_done(void *arg, int rc)
{
    io_done(static_cast<io_slot *>(arg), rc);
}

void print(const char *device, const char *path, const pattern &p, double iops)
{
    printf("%-6s %-5s %-18s %10.0f IOPS %9.1f MiB/s\n", device, path, p.name, iops,
           iops * p.io_bytes / (1 << 20));
}

// Runs ops 0..count-1 with up to `depth` in flight; start(i, done) starts op i, done(rc) ends it.
struct batch {
    uint64_t count, next = 0, finished = 0;
    uint32_t depth, in_flight = 0;
    bool failed = false;
    std::function<void(uint64_t, batch *)> start;
};

void batch_done(void *arg, int rc);

// Tops the batch up to depth. With count 2000 and depth 32 the first call starts operations 0 to
// 31, and each batch_done then makes room for one more until next is 2000.
void batch_pump(batch *b)
{
    while (b->in_flight < b->depth && b->next < b->count) {
        // Counted before start, because an operation may end inside start and call batch_done,
        // which lowers in_flight and pumps again.
        b->in_flight++;
        b->start(b->next++, b);
    }
}

void batch_done(void *arg, int rc)
{
    auto *b = static_cast<batch *>(arg);
    b->in_flight--;
    b->finished++;
    // Only the first error is printed; the batch goes on, so finished still reaches count and
    // run_batch returns.
    if (rc != 0 && !b->failed) {
        fprintf(stderr, "metadata operation failed: %d\n", rc);
    }
    b->failed |= rc != 0;
    batch_pump(b);
}

// Returns operations per second, failed ones included. Callbacks point to the batch on this stack
// frame, hence the wait for the last operation.
double run_batch(uint64_t count, uint32_t depth, std::function<void(uint64_t, batch *)> start)
{
    batch b{count, 0, 0, depth, 0, false, std::move(start)};
    auto t0 = clock_type::now();
    batch_pump(&b);
    while (b.finished < b.count) {
        spdk_thread_poll(g_thread, 0, 0);
    }
    if (b.failed) {
        fprintf(stderr, "metadata batch failed\n");
    }
    return static_cast<double>(count) /
           std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Ids and open blobs by operation index, which lets one batch use what an earlier batch stored at
// the same index.
struct meta_state {
    spdk_blob_store *bs;
    std::vector<spdk_blob_id> ids;
    std::vector<spdk_blob *> blobs;
    batch *b;
};

void meta_id_done(void *arg, spdk_blob_id id, int rc);
void meta_blob_done(void *arg, spdk_blob *blob, int rc);

// Context of one metadata operation, allocated when it starts and deleted by the callback that
// ends it.
struct meta_op {
    meta_state *st;
    uint64_t i;
    batch *b;
};

void meta_id_done(void *arg, spdk_blob_id id, int rc)
{
    auto *m = static_cast<meta_op *>(arg);
    m->st->ids[m->i] = id;
    batch *b = m->b;
    delete m;
    batch_done(b, rc);
}

void meta_blob_done(void *arg, spdk_blob *blob, int rc)
{
    auto *m = static_cast<meta_op *>(arg);
    m->st->blobs[m->i] = blob;
    batch *b = m->b;
    delete m;
    batch_done(b, rc);
}

// Second half of the resize + sync operation: a resize is stored on the device only by the sync,
// so the two count as one operation. After a failed resize the sync is left out and the operation
// ends here.
void meta_resized(void *arg, int rc)
{
    auto *m = static_cast<meta_op *>(arg);
    if (rc != 0) {
        batch *b = m->b;
        delete m;
        batch_done(b, rc);
        return;
    }
    batch *b = m->b;
    spdk_blob *blob = m->st->blobs[m->i];
    delete m;
    spdk_blob_sync_md(blob, batch_done, b);
}

// Creates (one cluster each, up to 2000 of them), opens, resize + sync, closes and deletes per
// second, then creates of empty blobs.
void metadata_figures(const char *device, spdk_blob_store *bs)
{
    // Each blob takes one cluster, and at most half of the free ones are used: 500 free clusters
    // give n = 250.
    uint64_t n = std::min<uint64_t>(2000, spdk_bs_free_cluster_count(bs) / 2);
    meta_state st{bs, std::vector<spdk_blob_id>(n), std::vector<spdk_blob *>(n), nullptr};
    double creates = run_batch(n, 32, [&](uint64_t i, batch *b) {
        spdk_blob_opts bo;
        spdk_blob_opts_init(&bo, sizeof(bo));
        bo.num_clusters = 1;
        spdk_bs_create_blob_ext(bs, &bo, meta_id_done, new meta_op{&st, i, b});
    });
    double opens = run_batch(n, 32, [&](uint64_t i, batch *b) {
        spdk_bs_open_blob(bs, st.ids[i], meta_blob_done, new meta_op{&st, i, b});
    });
    double syncs = run_batch(n, 32, [&](uint64_t i, batch *b) {
        // The blobs were created with one cluster: an even index asks for 0 clusters, an odd one
        // for 1.
        spdk_blob_resize(st.blobs[i], i % 2, meta_resized, new meta_op{&st, i, b});
    });
    double closes = run_batch(
        n, 32, [&](uint64_t i, batch *b) { spdk_blob_close(st.blobs[i], batch_done, b); });
    // Needs the close batch before it, since a blob that is still open cannot be deleted.
    double deletes = run_batch(
        n, 32, [&](uint64_t i, batch *b) { spdk_bs_delete_blob(bs, st.ids[i], batch_done, b); });
    // Empty blobs: the metadata write alone.
    double empty_creates = run_batch(n, 32, [&](uint64_t i, batch *b) {
        spdk_bs_create_blob_ext(bs, nullptr, meta_id_done, new meta_op{&st, i, b});
    });
    run_batch(n, 32,
              [&](uint64_t i, batch *b) { spdk_bs_delete_blob(bs, st.ids[i], batch_done, b); });
    printf("%-6s metadata: create %.0f/s  open %.0f/s  resize+sync %.0f/s  close %.0f/s  "
           "delete %.0f/s  create-empty %.0f/s\n",
           device, creates, opens, syncs, closes, deletes, empty_creates);
}

// Writes the whole blob once before it is measured, so that its reads read written memory: a RAM
// bdev serves pages never written from the kernel's zero page, which no read of stored data does.
void prefill_blob(spdk_blob *blob, spdk_io_channel *ch, uint64_t span_units, uint64_t unit_bytes)
{
    constexpr uint64_t chunk_bytes = 1 << 20;
    const uint64_t chunk_units = chunk_bytes / unit_bytes;
    void *buf = spdk_dma_zmalloc(chunk_bytes, 4096, nullptr);
    if (buf == nullptr) {
        return;
    }
    std::memset(buf, 0x5a, chunk_bytes);
    // With 4096-byte units a chunk is 256 units, so a span of 300 is written as 256 and then 44.
    // Each write ends before the next begins, because they share buf.
    for (uint64_t off = 0; off < span_units; off += chunk_units) {
        op_result w;
        spdk_blob_io_write(blob, ch, buf, off, std::min(chunk_units, span_units - off), on_op, &w);
        poll_until(w.done);
    }
    spdk_dma_free(buf);
}

void raw_prefill_done(spdk_io_channel *, void *arg, int rc)
{
    on_op(arg, rc);
}

// The same for the raw device.
void prefill_dev(spdk_bs_dev *dev, spdk_io_channel *ch)
{
    constexpr uint64_t chunk_bytes = 1 << 20;
    const uint64_t chunk_units = chunk_bytes / dev->blocklen;
    void *buf = spdk_dma_zmalloc(chunk_bytes, 4096, nullptr);
    if (buf == nullptr) {
        return;
    }
    std::memset(buf, 0x5a, chunk_bytes);
    for (uint64_t off = 0; off < dev->blockcnt; off += chunk_units) {
        op_result w;
        // args and w live on the stack of this iteration, which works because the poll below sees
        // the write end before they go away.
        spdk_bs_dev_cb_args args{raw_prefill_done, ch, &w};
        dev->write(dev, ch, buf, off,
                   static_cast<uint32_t>(std::min(chunk_units, dev->blockcnt - off)), &args);
        poll_until(w.done);
    }
    spdk_dma_free(buf);
}

// The io_patterns on the raw device (before any store is on it: raw writes would overwrite one),
// then through one blob that spans a new store on the same device.
void io_figures(const char *device, const char *bdev, const options &o)
{
    std::vector<double> raw_iops;
    spdk_bs_dev *raw = open_dev(bdev);
    spdk_io_channel *raw_ch = raw->create_channel(raw);
    uint64_t raw_span = raw->blockcnt;
    prefill_dev(raw, raw_ch);
    for (const pattern &p : io_patterns) {
        // The empty braces replace the member defaults, so rng has the engine's default seed here.
        // The blob runs below are set up the same way and start from the same state.
        io_run rr{&p, raw->blocklen, raw_span, nullptr, {}, {}, 0, 0, 0, false, {}};
        rr.submit = [raw, raw_ch](io_run *run, void *slot, uint64_t off) {
            auto *s = static_cast<io_slot *>(slot);
            auto *d = new dev_io{{raw_done, raw_ch, nullptr}, s};
            // cb_arg can be set only once the address of d is known; raw_done gets it back and
            // deletes it.
            d->args.cb_arg = d;
            uint32_t n = static_cast<uint32_t>(run->p->io_bytes / run->unit_bytes);
            (run->p->write ? raw->write : raw->read)(raw, raw_ch, s->buf, off, n, &d->args);
        };
        raw_iops.push_back(run_pattern(rr, o.seconds));
    }
    raw->destroy_channel(raw, raw_ch);
    raw->destroy(raw);
    // Releasing the channel finishes through a message on this thread; these polls let it run
    // before a store is put on the same bdev.
    for (int i = 0; i < 100; i++) {
        spdk_thread_poll(g_thread, 0, 0);
    }

    op_result r;
    spdk_bs_init(open_dev(bdev), nullptr, on_bs, &r);
    poll_until(r.done);
    spdk_blob_store *bs = r.bs;
    uint64_t clusters = spdk_bs_free_cluster_count(bs);
    spdk_blob_opts bo;
    spdk_blob_opts_init(&bo, sizeof(bo));
    // The blob takes all free clusters, so its span comes close to the raw device, less what the
    // store keeps for itself.
    bo.num_clusters = clusters;
    op_result c, op;
    spdk_bs_create_blob_ext(bs, &bo, on_id, &c);
    poll_until(c.done);
    spdk_bs_open_blob(bs, c.id, on_blob, &op);
    poll_until(op.done);
    spdk_io_channel *ch = spdk_bs_alloc_io_channel(bs);
    uint64_t unit = spdk_bs_get_io_unit_size(bs);
    uint64_t span = clusters * spdk_bs_get_cluster_size(bs) / unit;
    prefill_blob(op.blob, ch, span, unit);
    size_t k = 0;
    for (const pattern &p : io_patterns) {
        io_run br{&p, unit, span, nullptr, {}, {}, 0, 0, 0, false, {}};
        spdk_blob *blob = op.blob;
        br.submit = [blob, ch](io_run *run, void *slot, uint64_t off) {
            auto *s = static_cast<io_slot *>(slot);
            uint64_t n = run->p->io_bytes / run->unit_bytes;
            (run->p->write ? spdk_blob_io_write : spdk_blob_io_read)(blob, ch, s->buf, off, n,
                                                                     blob_done, s);
        };
        // The raw figure was measured before the store existed and is printed here so that the two
        // lines of a pattern stand together; k follows the io_patterns order of the first loop.
        print(device, "raw", p, raw_iops[k++]);
        print(device, "blob", p, run_pattern(br, o.seconds));
    }
    spdk_bs_free_io_channel(ch);
    op_result cl, del, un;
    // Close, then delete, then measure metadata: the blob holds all the clusters, and
    // metadata_figures sizes its batches from the free ones, so without the delete n would be 0.
    spdk_blob_close(op.blob, on_op, &cl);
    poll_until(cl.done);
    spdk_bs_delete_blob(bs, c.id, on_op, &del);
    poll_until(del.done);
    if (cl.rc != 0 || del.rc != 0) {
        fprintf(stderr, "close %d / delete %d of the I/O blob failed\n", cl.rc, del.rc);
    }
    metadata_figures(device, bs);
    spdk_bs_unload(bs, on_op, &un);
    poll_until(un.done);
}

// Builds a store of `blobs` empty blobs on the file, never unloads it, and times a load of the
// device as it stands (the recovery of a store that is not clean).
void unclean_load_figure(const options &o)
{
    spdk_bs_opts opts;
    spdk_bs_opts_init(&opts, sizeof(opts));
    // Room for the metadata of the blobs with some slack: 100000 blobs give 201024 pages.
    opts.num_md_pages = static_cast<uint32_t>(2 * o.blobs + 1024);
    op_result r;
    spdk_bs_init(open_dev("Big0"), &opts, on_bs, &r);
    poll_until(r.done);
    if (r.rc != 0) {
        fprintf(stderr, "init of the load store failed: %d\n", r.rc);
        return;
    }
    meta_state st{r.bs, std::vector<spdk_blob_id>(o.blobs), {}, nullptr};
    double creates = run_batch(o.blobs, 64, [&](uint64_t i, batch *b) {
        spdk_bs_create_blob_ext(r.bs, nullptr, meta_id_done, new meta_op{&st, i, b});
    });
    // The first store is left as a killed process leaves it; a second one loads the device.
    op_result l;
    auto t0 = clock_type::now();
    spdk_bs_load(open_dev("Big0"), nullptr, on_bs, &l);
    poll_until(l.done);
    double load_s = std::chrono::duration<double>(clock_type::now() - t0).count();

    // Reference: reading the bytes the recovery reads (two pages per blob) at queue depth 4.
    spdk_bs_dev *raw = open_dev("Big0");
    spdk_io_channel *ch = raw->create_channel(raw);
    // 100000 blobs are 819200000 bytes, of which the batch reads the 781 whole chunks.
    uint64_t bytes = 2 * o.blobs * 4096, chunk = 1 << 20;
    void *buf[4];
    for (auto &b : buf) {
        b = spdk_dma_malloc(chunk, 4096, nullptr);
    }
    double read_rate = run_batch(bytes / chunk, 4, [&](uint64_t i, batch *b) {
        // The slot field carries the batch pointer here instead of an io_slot; this callback casts
        // it back, so raw_done must not be used in its place.
        auto *d = new dev_io{{[](spdk_io_channel *, void *arg, int rc) {
                                  auto *dd = static_cast<dev_io *>(arg);
                                  auto *bb = reinterpret_cast<batch *>(dd->slot);
                                  delete dd;
                                  batch_done(bb, rc);
                              },
                              ch, nullptr},
                             reinterpret_cast<io_slot *>(b)};
        d->args.cb_arg = d;
        // Starts after the first four 4096-byte pages; offset and length are turned from bytes
        // into device blocks. The data is not looked at, so the four buffers are simply taken in
        // turn.
        raw->read(raw, ch, buf[i % 4], (4 * 4096 + i * chunk) / raw->blocklen,
                  static_cast<uint32_t>(chunk / raw->blocklen), &d->args);
    });
    // run_batch returns chunks per second, so the chunk count over that rate gives back the
    // seconds.
    double read_s = static_cast<double>(bytes / chunk) / read_rate;
    printf("file   unclean load of %lu blobs: %.3f s (rc %d; created at %.0f/s); reading the same "
           "%lu MiB raw: %.3f s (%.0f MiB/s)\n",
           static_cast<unsigned long>(o.blobs), load_s, l.rc, creates,
           static_cast<unsigned long>(bytes >> 20), read_s, (bytes >> 20) / read_s);
    for (auto &b : buf) {
        spdk_dma_free(b);
    }
    raw->destroy_channel(raw, ch);
    raw->destroy(raw);
    if (l.rc == 0) {
        op_result u;
        spdk_bs_unload(l.bs, on_op, &u);
        poll_until(u.done);
    }
}

std::string make_file(const options &o, const char *name, uint64_t bytes)
{
    std::string path = o.dir + "/" + name;
    if (size_file(path, bytes) != 0) {
        fprintf(stderr, "cannot make %s\n", path.c_str());
        exit(1);
    }
    return path;
}

} // namespace

int main(int argc, char **argv)
{
    // Line buffering shows each figure as soon as it is printed, even into a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--dir") {
            o.dir = argv[i + 1];
        } else if (a == "--seconds") {
            o.seconds = atof(argv[i + 1]);
        } else if (a == "--blobs") {
            o.blobs = strtoull(argv[i + 1], nullptr, 10);
        } else if (a == "--module") {
            o.file_method = std::string("bdev_") + argv[i + 1] + "_create";
        }
    }
    spdk_env_opts env;
    spdk_env_opts_init(&env);
    env.name = "blob_bench";
    if (spdk_env_init(&env) != 0 || spdk_thread_lib_init(nullptr, 0) != 0) {
        return 1;
    }
    spdk_log_set_print_level(SPDK_LOG_ERROR);
    g_thread = spdk_thread_create("bench", nullptr);
    spdk_set_thread(g_thread);
    // 512 MiB, the same as Malloc0's 131072 blocks of 4096 bytes, so a pattern has equal positions
    // on both devices.
    std::string file = make_file(o, "tarn_blob_bench.img", 512ull << 20);
    // Must hold the 2 * blobs + 1024 metadata pages that unclean_load_figure asks for; the other
    // 1024 pages and the 64 MiB are room beyond that.
    std::string big =
        make_file(o, "tarn_blob_bench_big.img", (2 * o.blobs + 2048) * 4096 + (64ull << 20));
    std::string conf = o.dir + "/tarn_blob_bench.json";
    if (write_text_file(conf,
                        bdev_config(malloc_bdev_entry("Malloc0", 131072, 4096) + "," +
                                    file_bdev_entry(o.file_method, "File0", file, 4096) + "," +
                                    file_bdev_entry(o.file_method, "Big0", big, 4096))) != 0) {
        fprintf(stderr, "cannot write %s\n", conf.c_str());
        return 1;
    }
    op_result r;
    spdk_subsystem_init_from_json_config(conf.c_str(), "/var/tmp/spdk.sock", on_init, &r, true);
    poll_until(r.done);
    if (r.rc != 0) {
        fprintf(stderr, "configuration failed: %d\n", r.rc);
        return 1;
    }
    io_figures("ram", "Malloc0", o);
    io_figures("file", "File0", o);
    unclean_load_figure(o);
    unlink(file.c_str());
    unlink(big.c_str());
    unlink(conf.c_str());
    return 0;
}
