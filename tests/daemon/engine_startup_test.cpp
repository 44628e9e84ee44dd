/* Engine start-up and blobstore bring-up, each start in a fresh child process (the engine is
 * a process-wide singleton that never stops). */
#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/engine_startup.h"
#include "daemon/spdk_engine.h"
#include "daemon/spdk_engine_wrapper.h"
#include "engine_startup_support.h"
#include "spdk/env.h"
#include "spdk/thread.h"

namespace
{

constexpr uint64_t ram_blocks = 8192; /* 32 MiB of 4 KiB blocks */

/* Waits (bounded) until every slot's thread has set its ready flag after its report. */
bool wait_all_ready()
{
    // 2000 rounds with a 1 ms sleep allow at least two seconds. A slot that is still not ready
    // then shows up as ready=0 in the report instead of hanging the child.
    for (int tries = 0; tries < 2000; tries++) {
        bool all = true;
        for (int slot = 0; slot < g_engine.thread_count; slot++) {
            all = all && g_engine.thread_pool[slot].ready.load(std::memory_order_acquire);
        }
        if (all) {
            return true;
        }
        usleep(1000);
    }
    return false;
}

/* What a successful start built: counts, thread names, readiness and channels, unit sizes. */
std::string describe_engine(int rc)
{
    std::ostringstream out;
    out << "rc=" << rc;
    // After a failed start the report ends here, so the pool and its threads are not touched.
    if (rc != 0) {
        return out.str();
    }
    out << " threads=" << g_engine.thread_count << " io=" << g_engine.io_thread_count << " names=";
    for (int slot = 0; slot < g_engine.thread_count; slot++) {
        out << (slot ? "," : "") << spdk_thread_get_name(g_engine.thread_pool[slot].thread);
    }
    // Slot 0, the metadata thread, must have no channel and every other slot must have one. With
    // four threads that means null in slot 0 and non-null in slots 1 to 3. This is read before
    // wait_all_ready, so the channels must already be in place when the start returns.
    bool channels = g_engine.thread_pool[0].channel == nullptr;
    for (int slot = 1; slot < g_engine.thread_count; slot++) {
        channels = channels && g_engine.thread_pool[slot].channel != nullptr;
    }
    out << " ready=" << wait_all_ready() << " channels=" << channels
        << " md=" << (get_md_thread() == &g_engine.thread_pool[0])
        << " io_unit=" << g_engine.io_unit_size << " cluster=" << g_engine.cluster_size
        << " table_empty=" << engine_handle_cache_empty() << " started=" << io_engine_ready();
    return out.str();
}

// Gives each test a scratch directory and a configuration with one RAM bdev, Malloc0. SetUp runs
// in the parent, so the file exists before any child is forked.
class EngineStartup : public testing::Test
{
  protected:
    void SetUp() override
    {
        ram_config_ = dir_.path("ram.json");
        write_text_file(ram_config_, bdev_config(malloc_bdev_entry("Malloc0", ram_blocks, 4096)));
    }

    engine_test_dir dir_;
    std::string ram_config_;
};

TEST_F(EngineStartup, BuildsThePoolForEveryThreadCount)
{
    struct count_case {
        int thread_num;
        const char *expected;
        const char *done_line;
    };
    // The requested number includes the metadata thread: 4 gives one metadata and three I/O
    // threads. Anything below 2, zero and negative numbers included, is raised to 2, so there is
    // at least one I/O thread.
    const count_case cases[] = {
        {4, "threads=4 io=3 names=md_thread,io_thread_1,io_thread_2,io_thread_3",
         "io_engine_init done: 4 threads (3 io)"},
        {2, "threads=2 io=1 names=md_thread,io_thread_1", "io_engine_init done: 2 threads (1 io)"},
        {1, "threads=2 io=1 names=md_thread,io_thread_1", "io_engine_init done: 2 threads (1 io)"},
        {0, "threads=2 io=1 names=md_thread,io_thread_1", "io_engine_init done: 2 threads (1 io)"},
        {-7, "threads=2 io=1 names=md_thread,io_thread_1", "io_engine_init done: 2 threads (1 io)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.thread_num);
        const child_result r = run_in_child([&] {
            return describe_engine(tarn_engine_init("Malloc0", ram_config_.c_str(), c.thread_num));
        });
        ASSERT_EQ(r.exit_code, 0) << r.log;
        // Only the counts and names vary with the case. The rest is common to all: a 1048576-byte
        // cluster holds 256 units of 4096 bytes.
        EXPECT_EQ(r.report, std::string("rc=0 ") + c.expected +
                                " ready=1 channels=1 md=1 io_unit=4096 cluster=1048576"
                                " table_empty=1 started=1")
            << r.log;
        EXPECT_EQ(count_occurrences(r.log, c.done_line), 1u) << r.log;
        EXPECT_EQ(count_occurrences(r.log, "Blobstore ready on bdev=Malloc0 io_unit=4096 "
                                           "cluster=1048576"),
                  1u)
            << r.log;
    }
}

TEST_F(EngineStartup, FreshRamDeviceIsInitialisedAfterTheLoadFindsNoStore)
{
    const child_result r = run_in_child(
        [&] { return describe_engine(tarn_engine_init("Malloc0", ram_config_.c_str(), 4)); });
    ASSERT_EQ(r.exit_code, 0);
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(r.report.rfind("rc=0 ", 0), 0u) << r.log;
    // The two load messages differ in form, a colon in one and parentheses in the other, so
    // neither search can hit the other's line. -84 is -EILSEQ on Linux.
    const size_t load_failed = r.log.find("bs_load failed: -84");
    const size_t fallback = r.log.find("bs_load failed (-84), fallback to bs_init");
    const size_t ready = r.log.find("Blobstore ready on bdev=Malloc0");
    ASSERT_NE(load_failed, std::string::npos) << r.log;
    ASSERT_NE(fallback, std::string::npos) << r.log;
    ASSERT_NE(ready, std::string::npos) << r.log;
    // The positions prove the order: the load fails first, then the fallback is chosen, and only
    // then is the store ready.
    EXPECT_LT(load_failed, fallback);
    EXPECT_LT(fallback, ready);
}

TEST_F(EngineStartup, SecondCallReturnsAtOnceAndLogsNothing)
{
    const child_result r = run_in_child([&] {
        std::ostringstream out;
        out << "first=" << tarn_engine_init("Malloc0", ram_config_.c_str(), 3);
        tarn_io_thread *pool = g_engine.thread_pool;
        struct spdk_blob_store *bs = g_engine.bs;
        // In the child, stderr is a regular file, so the offset of its end is the number of bytes
        // logged. Flushing before each measurement brings buffered text into the count; equal
        // offsets mean the second call wrote nothing.
        fflush(stderr);
        const off_t log_before = lseek(STDERR_FILENO, 0, SEEK_END);
        // All three arguments differ from the first call and the file does not exist. A result of
        // 0 with threads still at 3 shows that none of them was acted on.
        out << " second=" << tarn_engine_init("Other", "/nonexistent.json", 8);
        fflush(stderr);
        out << " same_pool=" << (pool == g_engine.thread_pool) << " same_bs=" << (bs == g_engine.bs)
            << " threads=" << g_engine.thread_count
            << " quiet=" << (lseek(STDERR_FILENO, 0, SEEK_END) == log_before);
        return out.str();
    });
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.report, "first=0 second=0 same_pool=1 same_bs=1 threads=3 quiet=1") << r.log;
}

TEST_F(EngineStartup, EachFailureRoadReturnsItsStatusWithItsLines)
{
    struct failure_case {
        const char *name;
        std::string config; /* empty: the configuration file does not exist */
        const char *bdev;
        int expected_rc;
        // Log fragments that must appear in this order.
        std::vector<std::string> lines;
    };
    // The first two cases stop at the configuration and return -22 (-EINVAL). The third has a
    // valid configuration that defines only Malloc0, so it gets past loading and fails on the
    // unknown bdev with -19 (-ENODEV). In each case the "md init failed" line repeats the status.
    const failure_case cases[] = {
        {"unreadable configuration",
         "",
         "Malloc0",
         -EINVAL,
         {"load_json_config failed: -22", "md init failed: -22"}},
        {"malformed configuration",
         "{ this is not json",
         "Malloc0",
         -EINVAL,
         {"load_json_config failed: -22", "md init failed: -22"}},
        {"missing bdev",
         bdev_config(malloc_bdev_entry("Malloc0", ram_blocks, 4096)),
         "Nvme0n1",
         -ENODEV,
         {"spdk_bdev_create_bs_dev_ext failed: -19", "md init failed: -19"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_.path("case.json");
        // The cases share one path, so the file left by the previous case has to go before an
        // empty config can mean a missing file. On the first round there is nothing to remove and
        // the failure is ignored.
        unlink(path.c_str());
        if (!c.config.empty()) {
            write_text_file(path, c.config);
        }
        const child_result r = run_in_child([&] {
            std::ostringstream out;
            out << "rc=" << tarn_engine_init(c.bdev, path.c_str(), 4)
                << " bs=" << (g_engine.bs != nullptr) << " bs_dev=" << (g_engine.bs_dev != nullptr)
                << " started=" << io_engine_ready();
            return out.str();
        });
        ASSERT_EQ(r.exit_code, 0);
        // A failed start must leave neither a blobstore nor its device in g_engine, and must not
        // count as started.
        EXPECT_EQ(r.report, "rc=" + std::to_string(c.expected_rc) + " bs=0 bs_dev=0 started=0")
            << r.log;
        // Each search begins where the previous fragment was found, so a fragment that occurs only
        // earlier in the log counts as missing.
        size_t at = 0;
        for (const auto &line : c.lines) {
            const size_t found = r.log.find(line, at);
            ASSERT_NE(found, std::string::npos) << "missing, in order: " << line << "\n" << r.log;
            at = found;
        }
        EXPECT_EQ(r.log.find("io_engine_init done"), std::string::npos);
    }
}

TEST_F(EngineStartup, CallAfterAFailedStartRepeatsTheFailure)
{
    const std::string missing = dir_.path("missing.json");
    const child_result r = run_in_child([&] {
        std::ostringstream out;
        out << "first=" << tarn_engine_init("Malloc0", missing.c_str(), 2);
        // This configuration is valid and starts the engine in the other tests, so -22 here can
        // only be the first failure carried over.
        out << " second=" << tarn_engine_init("Malloc0", ram_config_.c_str(), 2);
        out << " started=" << io_engine_ready() << " bs=" << (g_engine.bs != nullptr);
        return out.str();
    });
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.report, "first=-22 second=-22 started=0 bs=0") << r.log;
    // The message shows that the second call was turned away and did not simply fail again in the
    // same manner.
    EXPECT_NE(r.log.find("cannot be started again"), std::string::npos) << r.log;
}

TEST_F(EngineStartup, NullConfigurationMeansTheBuildTimeDefault)
{
    /* Both starts read the same file; whatever it holds, they end alike. */
    auto start = [](const char *json) {
        return run_in_child(
            [json] { return "rc=" + std::to_string(tarn_engine_init("Nvme0n1", json, 2)); });
    };
    const child_result by_default = start(nullptr);
    const child_result explicit_path = start(TARN_DEFAULT_JSON_CONFIG);
    ASSERT_EQ(by_default.exit_code, 0);
    // The two reports are compared with each other and not with a fixed status, because the result
    // depends on the machine's own file.
    EXPECT_EQ(by_default.report, explicit_path.report) << by_default.log << "\n----\n"
                                                       << explicit_path.log;
}

TEST(EngineBringupWait, GivesUpAfterItsBoundAndReportsStatuses)
{
    const child_result r = run_in_child([] {
        std::ostringstream out;
        // The engine is not started here. A bare SPDK thread, made current for this child, is
        // enough to call wait_done_init on its own.
        spdk_thread_lib_init(nullptr, 0);
        struct spdk_thread *thread = spdk_thread_create("md_thread", nullptr);
        spdk_set_thread(thread);

        // Nothing sets done during the first wait, so only the time-out can end it, with -110
        // (-ETIMEDOUT).
        bool done = false;
        int32_t rc = 0;
        const auto t0 = std::chrono::steady_clock::now();
        out << "timeout=" << wait_done_init(&done, &rc, thread, "bs_load");
        const auto waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - t0)
                                   .count();
        // The lower limit catches a wait that gives up early, the upper one a wait that runs far
        // too long. The steady clock keeps changes of the system time out of the measurement.
        out << " bounded=" << (waited_ms >= 4990 && waited_ms < 30000);

        // With done already set, the wait has only to hand back the status: -5 comes back as it is
        // and is logged under the given name, and 0 means success.
        done = true;
        rc = -5;
        out << " failed=" << wait_done_init(&done, &rc, thread, "bs_init");
        rc = 0;
        out << " ok=" << wait_done_init(&done, &rc, thread, "load_json_config");

        /* The late completion of an abandoned load is recognised; nothing adopts its store. */
        struct bs_init_ctx abandoned = {};
        abandoned.abandoned = true;
        // Status 0 and a non-null store look like a successful load, so only the abandoned flag
        // keeps the store out of g_engine.bs. The address is made up and must never be
        // dereferenced.
        bs_init_cb(&abandoned, reinterpret_cast<struct spdk_blob_store *>(0x1000), 0);
        out << " adopted=" << (g_engine.bs != nullptr);
        return out.str();
    });
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.report, "timeout=-110 bounded=1 failed=-5 ok=0 adopted=0") << r.log;
    EXPECT_NE(r.log.find("bs_load timeout"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("bs_init failed: -5"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("completed after its time-out"), std::string::npos) << r.log;
}

} // namespace
