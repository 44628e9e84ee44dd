// The file module over real files in a temporary directory, through both engines: geometry,
// round trips at depth, flush, unmap and write-zeroes reading back zeros, refusals, the
// exclusive lock (also against another process), removal; libaio's blocking calls held off the
// channel's thread; and partial-transfer accounting.
#include "bdev_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "file_disk.h"
#include "spdk/env.h"

using namespace tarn::test;

namespace
{

// 4 MiB is 1024 blocks of 4096 bytes or 8192 blocks of 512. The flush range and the model test's
// block count rely on the 1024, so change them together.
constexpr uint64_t file_bytes = 4 * 1024 * 1024;

// The parameter, "aio" or "uring", selects the availability check and is also spliced into the
// JSON method names, such as bdev_aio_create, so its spelling matters.
class file_bdev : public bdev_fixture, public ::testing::WithParamInterface<const char *>
{
  protected:
    void SetUp() override
    {
        bool uring = strcmp(GetParam(), "uring") == 0;
        if (uring ? !file_uring_available() : !file_aio_available()) {
            GTEST_SKIP() << GetParam() << " is not available in this kernel";
        }
        bdev_fixture::SetUp();
        path_ = make_file("disk.img", file_bytes);
    }

    // ftruncate gives the file its length without writing data. The length need not be a multiple
    // of a block: tests ask for 100 bytes, or for 1000 bytes past the last whole block.
    std::string make_file(const char *name, uint64_t bytes)
    {
        std::string p = dir_ + "/" + name;
        int fd = open(p.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, static_cast<off_t>(bytes)), 0);
        close(fd);
        return p;
    }

    // A block_size of 0 leaves the parameter out, so the module chooses the size itself. With
    // "aio", the name F0, file /d/x and size 4096, the result is
    // {"method":"bdev_aio_create","params":{"name":"F0","filename":"/d/x","block_size":4096}}.
    // Nothing is escaped, so names and paths must not contain quotes or backslashes.
    std::string create_entry(const char *name, const std::string &file, int block_size = 0) const
    {
        std::string e = std::string(R"({"method":"bdev_)") + GetParam() +
                        R"(_create","params":{"name":")" + name + R"(","filename":")" + file + "\"";
        if (block_size != 0) {
            e += ",\"block_size\":" + std::to_string(block_size);
        }
        return e + "}}";
    }

    // Performs a whole configuration load with one entry and returns its status. Bdevs made by
    // earlier calls stay, so a test can call it repeatedly.
    int create(const char *name, const std::string &file, int block_size = 0)
    {
        return load_text(bdev_config(create_entry(name, file, block_size)));
    }

    std::string path_;
};

TEST_P(file_bdev, GeometryFromTheFileAndFromParams)
{
    ASSERT_EQ(create("F0", path_), 0);
    spdk_bdev *bdev = spdk_bdev_get_by_name("F0");
    ASSERT_NE(bdev, nullptr);
    uint32_t bs = spdk_bdev_get_block_size(bdev);
    // Without a block_size parameter the size may differ between machines, so both values pass and
    // the block count is checked against the one found.
    EXPECT_TRUE(bs == 512 || bs == 4096) << bs;
    EXPECT_EQ(spdk_bdev_get_num_blocks(bdev), file_bytes / bs);
    // The engine's name is checked just where both engines work, so there the notice has to match
    // the parameter.
    if (file_uring_available() && file_aio_available()) {
        const char *engine = strcmp(GetParam(), "uring") == 0 ? "io_uring" : "libaio";
        EXPECT_TRUE(log_has(SPDK_LOG_NOTICE, engine)) << "the module runs on its own engine";
    }

    // 4194304 + 1000 bytes divided by 4096 is 1024 with 1000 left over; the bdev must report 1024
    // blocks and drop the rest.
    std::string other = make_file("other.img", file_bytes + 1000);
    ASSERT_EQ(create("F1", other, 4096), 0);
    bdev = spdk_bdev_get_by_name("F1");
    ASSERT_NE(bdev, nullptr);
    EXPECT_EQ(spdk_bdev_get_block_size(bdev), 4096u);
    EXPECT_EQ(spdk_bdev_get_num_blocks(bdev), file_bytes / 4096) << "the tail is not a block";
}

TEST_P(file_bdev, RoundTripFlushUnmapWriteZeroes)
{
    ASSERT_EQ(create("F0", path_, 4096), 0);
    open_bdev o("F0", *threads_);
    ASSERT_NE(o.ch, nullptr);
    auto *buf = static_cast<uint8_t *>(spdk_dma_zmalloc(16 * 4096, 4096, nullptr));
    auto *back = static_cast<uint8_t *>(spdk_dma_zmalloc(16 * 4096, 4096, nullptr));
    // 251 does not divide 4096, so neighbouring blocks differ: block 0 starts with 0 and block 1
    // with 80 (4096 mod 251). A block that lands in the wrong place therefore shows up in the
    // comparisons.
    for (size_t i = 0; i < 16 * 4096; i++) {
        buf[i] = static_cast<uint8_t>(i % 251);
    }
    io_result w, f, r;
    ASSERT_EQ(spdk_bdev_write_blocks(o.desc, o.ch, buf, 32, 16, io_result_cb, &w), 0);
    // The callback must not run inside the submitting call; the write completes when the threads
    // are polled.
    EXPECT_FALSE(w.done);
    ASSERT_TRUE(wait_io(w));
    ASSERT_EQ(spdk_bdev_flush_blocks(o.desc, o.ch, 0, 1024, io_result_cb, &f), 0);
    ASSERT_TRUE(wait_io(f));
    ASSERT_EQ(spdk_bdev_read_blocks(o.desc, o.ch, back, 32, 16, io_result_cb, &r), 0);
    ASSERT_TRUE(wait_io(r));
    EXPECT_EQ(memcmp(buf, back, 16 * 4096), 0);

    // The data is in the file itself, where a plain read finds it.
    std::vector<uint8_t> plain(4096);
    // Block 33 is the second block of the write that began at 32, so it must equal the buffer from
    // byte 4096 on.
    int fd = open(path_.c_str(), O_RDONLY);
    ASSERT_EQ(pread(fd, plain.data(), 4096, 33 * 4096), 4096);
    close(fd);
    EXPECT_EQ(memcmp(plain.data(), buf + 4096, 4096), 0);

    io_result u, z, r2;
    // The write covered blocks 32 to 47. Unmapping 34 to 37 clears offsets 2 to 5 of the buffer,
    // and zeroing 40 and 41 clears offsets 8 and 9. Offsets 0-1, 6-7 and 10-15 must keep the
    // pattern, which catches a range that is shifted or too long.
    ASSERT_EQ(spdk_bdev_unmap_blocks(o.desc, o.ch, 34, 4, io_result_cb, &u), 0);
    ASSERT_TRUE(wait_io(u));
    ASSERT_EQ(spdk_bdev_write_zeroes_blocks(o.desc, o.ch, 40, 2, io_result_cb, &z), 0);
    ASSERT_TRUE(wait_io(z));
    // The buffer still holds the pattern from the first read, so the zeros found below must have
    // come from this read.
    ASSERT_EQ(spdk_bdev_read_blocks(o.desc, o.ch, back, 32, 16, io_result_cb, &r2), 0);
    ASSERT_TRUE(wait_io(r2));
    std::vector<uint8_t> zeros(4 * 4096, 0);
    EXPECT_EQ(memcmp(back, buf, 2 * 4096), 0);
    EXPECT_EQ(memcmp(back + 2 * 4096, zeros.data(), 4 * 4096), 0) << "unmap did not read zeros";
    EXPECT_EQ(memcmp(back + 6 * 4096, buf + 6 * 4096, 2 * 4096), 0);
    EXPECT_EQ(memcmp(back + 8 * 4096, zeros.data(), 2 * 4096), 0) << "write-zeroes not zeros";
    EXPECT_EQ(memcmp(back + 10 * 4096, buf + 10 * 4096, 6 * 4096), 0);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), file_bytes) << "unmap changed the file size";
    spdk_dma_free(buf);
    spdk_dma_free(back);
}

// Many I/O in flight on one channel against a model of the disk.
TEST_P(file_bdev, RandomIoAtDepthMatchesAModel)
{
    ASSERT_EQ(create("F0", path_, 4096), 0);
    open_bdev o("F0", *threads_);
    // 1024 blocks of 4096 bytes are the whole file. Depth must divide the block count for the
    // address formula below to reach all of it.
    constexpr size_t depth = 64, blocks = 1024, rounds = 8;
    std::vector<uint8_t> model(blocks * 4096, 0);
    auto *bufs = static_cast<uint8_t *>(spdk_dma_zmalloc(depth * 4096, 4096, nullptr));
    // The fixed seed gives the same sequence in every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (size_t round = 0; round < rounds; round++) {
        // Sized before submission because the callbacks keep pointers to the elements; growing the
        // vector meanwhile would leave those pointers dangling.
        std::vector<io_result> writes(depth);
        std::vector<uint64_t> lbas(depth);
        for (size_t i = 0; i < depth; i++) {
            // Picks one of 16 groups of 64 blocks and takes block i in it: i = 5 with group 3
            // gives 197, and the highest is 15 * 64 + 63 = 1023. Two writes of a round can't share
            // a block, which matters because writes in flight have no fixed order and the model
            // could not tell which one came last.
            lbas[i] = (rng() % (blocks / depth)) * depth + i; // distinct blocks per round
            memset(bufs + i * 4096, static_cast<int>(rng() & 0xff), 4096);
            memcpy(&model[lbas[i] * 4096], bufs + i * 4096, 4096);
            ASSERT_EQ(spdk_bdev_write_blocks(o.desc, o.ch, bufs + i * 4096, lbas[i], 1,
                                             io_result_cb, &writes[i]),
                      0);
        }
        // All writes finish before the reads start, since the reads reuse the same buffers and
        // must see the new data on disk.
        for (io_result &w : writes) {
            ASSERT_TRUE(wait_io(w));
        }
        std::vector<io_result> reads(depth);
        for (size_t i = 0; i < depth; i++) {
            ASSERT_EQ(spdk_bdev_read_blocks(o.desc, o.ch, bufs + i * 4096, lbas[i], 1, io_result_cb,
                                            &reads[i]),
                      0);
        }
        for (size_t i = 0; i < depth; i++) {
            ASSERT_TRUE(wait_io(reads[i]));
            ASSERT_EQ(memcmp(bufs + i * 4096, &model[lbas[i] * 4096], 4096), 0) << lbas[i];
        }
    }
    spdk_dma_free(bufs);
}

TEST_P(file_bdev, Refusals)
{
    std::string tiny = make_file("tiny.img", 100);
    std::string subdir = dir_ + "/sub";
    ASSERT_EQ(mkdir(subdir.c_str(), 0700), 0);
    // A block_size of 0 leaves the parameter out, as in create_entry.
    struct refusal {
        std::string file;
        int block_size;
        int rc;
        const char *line;
    };
    // 131072 is 2^17, a power of two, and is refused for its size with the same wording as 1000.
    // The tiny file has 100 bytes, less than one block of 4096.
    const refusal cases[] = {
        {path_, 1000, -EINVAL, "block_size 1000 is not a power of two"},
        {path_, 131072, -EINVAL, "block_size 131072 is not a power of two"},
        {tiny, 4096, -EINVAL, "holds less than one block"},
        {subdir, 0, -EINVAL, "neither a regular file nor a block device"},
        {dir_ + "/missing.img", 0, -ENOENT, "does not exist"},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.file + " " + std::to_string(c.block_size));
        // The log isn't cleared between cases, so their expected lines must stay different for a
        // match to belong to its own case. The name F0 is reused, which works because a refused
        // create leaves no bdev behind.
        EXPECT_EQ(create("F0", c.file, c.block_size), c.rc);
        EXPECT_TRUE(log_has(SPDK_LOG_ERROR, c.line)) << c.line;
        EXPECT_EQ(spdk_bdev_get_by_name("F0"), nullptr);
    }
}

TEST_P(file_bdev, TheFileIsLockedWhileConfigured)
{
    ASSERT_EQ(create("F0", path_), 0);
    // The second create comes from the same process. A POSIX record lock would not conflict there
    // by itself, so the refusal has to hold within one process as well as between two.
    EXPECT_EQ(create("F1", path_), -EBUSY);
    EXPECT_TRUE(log_has(SPDK_LOG_ERROR, "is locked by another user of the file"));

    // Another process configuring the same file is refused too.
    fflush(nullptr);
    // The child starts with a copy of the parent's memory, including the fixture and the
    // configured F0, and can load a configuration straight away. It rewrites config.json in the
    // shared directory, which is harmless as the parent sits in waitpid until the child ends.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int rc = create("F2", path_);
        // _exit skips destructors and the fixture's TearDown, which would otherwise remove the
        // parent's temporary directory. The exit status carries the result, because test failures
        // recorded in the child never reach the parent.
        _exit(rc == -EBUSY ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the second process was not refused with -EBUSY";

    // Once deleted, the file can be configured again.
    std::string del =
        std::string(R"({"method":"bdev_)") + GetParam() + R"(_delete","params":{"name":"F0"}})";
    // The lock must be gone by the time the delete reports completion, as the next create follows
    // at once.
    ASSERT_EQ(load_text(bdev_config(del)), 0);
    EXPECT_EQ(create("F1", path_), 0);
}

// Kept at file scope because the event callback's one context argument already carries the
// descriptor. The test resets it, since it runs once per engine.
int g_removed;

TEST_P(file_bdev, DeleteSendsRemoveAndReleasesTheFile)
{
    ASSERT_EQ(create("F0", path_), 0);
    g_removed = 0;
    spdk_bdev_desc *desc = nullptr;
    // The context is the address of desc, not its value, because the descriptor doesn't exist
    // until this call returns. The callback closes it: SPDK finishes unregistering a bdev only
    // after its openers have closed, so without the close the delete would not complete.
    ASSERT_EQ(spdk_bdev_open_ext(
                  "F0", true,
                  [](spdk_bdev_event_type type, spdk_bdev *, void *ctx) {
                      g_removed += type == SPDK_BDEV_EVENT_REMOVE;
                      spdk_bdev_close(*static_cast<spdk_bdev_desc **>(ctx));
                  },
                  &desc, &desc),
              0);
    std::string del =
        std::string(R"({"method":"bdev_)") + GetParam() + R"(_delete","params":{"name":"F0"}})";
    ASSERT_EQ(load_text(bdev_config(del)), 0);
    EXPECT_EQ(g_removed, 1);
    EXPECT_EQ(spdk_bdev_get_by_name("F0"), nullptr);
}

// The name generator makes the tests end in /aio and /uring instead of /0 and /1.
INSTANTIATE_TEST_SUITE_P(engines, file_bdev, ::testing::Values("aio", "uring"),
                         [](const auto &info) { return std::string(info.param); });

// A blocking call of the libaio engine, held in the test hook until the test lets it go.
struct held_call {
    // Set to the thread that constructs the object. The test thread also polls the SPDK threads,
    // so this identifies the channel's OS thread too.
    std::thread::id submitter = std::this_thread::get_id();
    // The flags are atomic because the engine's helper thread and the test thread exchange them
    // while both run.
    std::atomic<bool> entered{false};
    std::atomic<bool> on_submitting_thread{false};
    std::atomic<bool> release{false};
    int result = 0; /* what the call reports once released */

    // Runs in place of waiting in the kernel and returns the status the blocking call is to
    // report. On the submitting thread it notes the fact and returns at once; elsewhere it sets
    // entered and sleeps until released.
    static int hook(void *arg, const spdk_bdev_io *)
    {
        auto *h = static_cast<held_call *>(arg);
        if (std::this_thread::get_id() == h->submitter) {
            h->on_submitting_thread = true; /* holding it here would stop the test itself */
            return h->result;
        }
        h->entered = true;
        // 600000 sleeps of 100 microseconds are at least 60 seconds, as long as poll_for waits by
        // default.
        for (int i = 0; i < 600000 && !h->release; i++) { /* bounded: never hang the suite */
            usleep(100);
        }
        return h->result;
    }
};

struct thread_io_result {
    io_result r;
    spdk_thread *thread = nullptr; /* where the callback ran */
    int order = 0;                 /* among the callbacks of this kind, from 1 */
};

// Never reset, as the test compares just the order within a case. A plain int is enough while the
// callbacks run on the polling thread.
int g_callbacks_run;

// Notes the thread and the order first, then lets io_result_cb set done and free the I/O.
void thread_io_result_cb(spdk_bdev_io *io, bool success, void *arg)
{
    static_cast<thread_io_result *>(arg)->thread = spdk_get_thread();
    static_cast<thread_io_result *>(arg)->order = ++g_callbacks_run;
    io_result_cb(io, success, &static_cast<thread_io_result *>(arg)->r);
}

class file_bdev_aio : public bdev_fixture
{
  protected:
    void SetUp() override
    {
        if (!file_aio_available()) {
            GTEST_SKIP() << "libaio is not available in this kernel";
        }
        bdev_fixture::SetUp();
    }

    // Submits an unmap, write-zeroes or flush of a few blocks.
    static int submit(open_bdev &o, spdk_bdev_io_type type, thread_io_result *result)
    {
        switch (type) {
        case SPDK_BDEV_IO_TYPE_UNMAP:
            return spdk_bdev_unmap_blocks(o.desc, o.ch, 8, 4, thread_io_result_cb, result);
        case SPDK_BDEV_IO_TYPE_WRITE_ZEROES:
            return spdk_bdev_write_zeroes_blocks(o.desc, o.ch, 8, 4, thread_io_result_cb, result);
        default:
            return spdk_bdev_flush_blocks(o.desc, o.ch, 0, 16, thread_io_result_cb, result);
        }
    }
};

// Zeroing, and a sync where the kernel's AIO refuses fdsync, are made off the channel's thread:
// while one is held the thread goes on; other I/O of the channel is accepted and, behind a
// zeroing (which the file system serialises with it), waits for it, or beside a sync completes.
// The held call's status (an error too) comes back on the channel's thread.
TEST_F(file_bdev_aio, HeldBlockingCallsLeaveTheChannelFree)
{
    std::string path = dir_ + "/disk.img";
    int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(file_bytes)), 0);
    close(fd);
    ASSERT_EQ(load_text(bdev_config(file_bdev_entry("bdev_aio_create", "F0", path, 4096))), 0);
    // The settings below are made before a channel is opened or an I/O submitted, so no request
    // sees them half set.
    auto *disk = static_cast<file_disk *>(spdk_bdev_get_by_name("F0")->module_ctx);
    disk->no_aio_fdsync = true; /* a flush takes the path of kernels that refuse fdsync */
    disk->blocking_call_hook = held_call::hook;
    open_bdev o("F0", *threads_);
    ASSERT_NE(o.ch, nullptr);
    auto *buf = static_cast<uint8_t *>(spdk_dma_zmalloc(4096, 4096, nullptr));
    memset(buf, 0x5a, 4096);

    struct held_case {
        const char *name;
        spdk_bdev_io_type type;
        int result;
        bool others_wait; /* the channel's other I/O waits for the held call */
    };
    // Each kind of call appears once with success and once with an error, so the held status is
    // checked in both directions.
    const held_case cases[] = {
        {"unmap", SPDK_BDEV_IO_TYPE_UNMAP, 0, true},
        {"write-zeroes", SPDK_BDEV_IO_TYPE_WRITE_ZEROES, 0, true},
        {"sync outside AIO", SPDK_BDEV_IO_TYPE_FLUSH, 0, false},
        {"failed unmap", SPDK_BDEV_IO_TYPE_UNMAP, -EIO, true},
        {"failed write-zeroes", SPDK_BDEV_IO_TYPE_WRITE_ZEROES, -ENOSPC, true},
        {"failed sync", SPDK_BDEV_IO_TYPE_FLUSH, -EIO, false},
    };
    for (const held_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The hook and the callbacks use pointers to objects on this iteration's stack, so the
        // waits at the end of the loop body must stay inside it.
        held_call held;
        held.result = c.result;
        disk->blocking_call_arg = &held; /* the helper reads it after the hand-over */
        thread_io_result blocking;
        ASSERT_EQ(submit(o, c.type, &blocking), 0);
        EXPECT_FALSE(held.on_submitting_thread) << "the call was made on the channel's thread";
        thread_io_result w;
        // If the hook ran on the channel's thread, nothing was held and entered stays false;
        // waiting for it would just use up the timeout.
        if (!held.on_submitting_thread) {
            ASSERT_TRUE(poll_for([&] { return held.entered.load(); }));
            ASSERT_EQ(spdk_bdev_write_blocks(o.desc, o.ch, buf, 100, 1, thread_io_result_cb, &w),
                      0);
            if (c.others_wait) {
                // Gives the write every chance to finish, so that finding it unfinished means
                // something.
                threads_->poll_until_idle();
                EXPECT_FALSE(w.r.done) << "a write overtook the zeroing held before it";
            } else {
                EXPECT_TRUE(wait_io(w.r));
            }
            EXPECT_FALSE(blocking.r.done) << "completed while its call was still held";
            held.release = true;
        }
        EXPECT_EQ(wait_io(blocking.r), c.result == 0);
        EXPECT_EQ(blocking.thread, (*threads_)[0]) << "the callback ran off its thread";
        if (!held.on_submitting_thread) {
            EXPECT_TRUE(wait_io(w.r));
            // When others wait, the held call reports first: the first case gives it order 1 and
            // the write order 2. Beside a held sync the write is first, 5 against 6 in the third
            // case.
            EXPECT_EQ(w.order < blocking.order, !c.others_wait) << "order of the callbacks";
        }
    }
    spdk_dma_free(buf);
}

// Partial transfers: the record must resume exactly where the kernel stopped.
TEST(file_io_account, ShortTransfersResumeWhereTheyStopped)
{
    // 512 + 1024 + 512 bytes make the 4 blocks of 512 set below. The uneven pieces let a transfer
    // stop in the middle of one.
    std::vector<uint8_t> a(512), b(1024), c(512);
    iovec iov[3] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}};
    spdk_bdev_io io{};
    io.num_blocks = 4;
    io.iovs = iov;
    io.iovcnt = 3;
    io.cur_iovs = iov;
    io.cur_iovcnt = 3;

    // 700 bytes use up the first piece and 188 bytes of the second, leaving 1024 - 188 = 836
    // there. A result of 1 means more to transfer, 0 means complete, and a negative value is the
    // error.
    EXPECT_EQ(file_io_account(&io, 700, 512), 1);
    EXPECT_EQ(io.done_bytes, 700u);
    ASSERT_EQ(io.cur_iovcnt, 2);
    EXPECT_EQ(io.cur_iovs[0].iov_base, b.data() + 188);
    EXPECT_EQ(io.cur_iovs[0].iov_len, 836u);
    EXPECT_EQ(io.cur_iovs[1].iov_base, c.data());
    EXPECT_EQ(iov[0].iov_len, 512u) << "the caller's vector was changed";

    EXPECT_EQ(file_io_account(&io, -EAGAIN, 512), 1) << "-EAGAIN is retried";
    EXPECT_EQ(io.done_bytes, 700u);
    // 700 + 836 = 1536 ends exactly on a piece boundary, so the finished piece must be dropped,
    // not kept with length 0.
    EXPECT_EQ(file_io_account(&io, 836, 512), 1);
    ASSERT_EQ(io.cur_iovcnt, 1);
    EXPECT_EQ(io.cur_iovs[0].iov_base, c.data());
    // Zero bytes with 512 still due is an error, but progress is left alone: the next call
    // supplies those 512 and completes the 2048.
    EXPECT_EQ(file_io_account(&io, 0, 512), -EIO) << "end of file is never success";
    EXPECT_EQ(file_io_account(&io, 512, 512), 0);
    EXPECT_EQ(file_io_account(&io, -EIO, 512), -EIO);
}

TEST(file_io_account, LongVectorsAreCopiedOnce)
{
    std::vector<uint8_t> data(20 * 512);
    std::vector<iovec> iov(20);
    for (size_t i = 0; i < iov.size(); i++) {
        iov[i] = {data.data() + i * 512, 512};
    }
    spdk_bdev_io io{};
    io.num_blocks = 20;
    io.iovs = iov.data();
    io.iovcnt = 20;
    io.cur_iovs = iov.data();
    io.cur_iovcnt = 20;
    // 1034 bytes finish two pieces and 10 bytes of the third, so 18 remain. The shortened first
    // entry can't be written into the caller's vector, so a vector this long gets a heap copy.
    EXPECT_EQ(file_io_account(&io, 512 * 2 + 10, 512), 1);
    ASSERT_EQ(io.cur_iovcnt, 18);
    ASSERT_NE(io.heap_iovs, nullptr);
    EXPECT_EQ(io.cur_iovs[0].iov_base, data.data() + 2 * 512 + 10);
    // 502 bytes finish the third piece and 5120 the next ten. The total is 6656 = 13 * 512, which
    // leaves 7 of the 20 pieces, starting at index 13.
    EXPECT_EQ(file_io_account(&io, 502 + 512 * 10, 512), 1);
    ASSERT_EQ(io.cur_iovcnt, 7);
    EXPECT_EQ(io.cur_iovs[0].iov_base, data.data() + 13 * 512);
    // This record never goes through the bdev layer's completion, so the test releases the copy
    // itself.
    free(io.heap_iovs);
}

} // namespace
