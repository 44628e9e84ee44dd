// Shared fixture of the bdev tests: two SPDK threads polled by the test, a temporary directory,
// the log captured line by line, and helpers to load a configuration and run block I/O.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bdev_json.h"
#include "scratch_dir.h"
#include "spdk/bdev.h"
#include "spdk/init.h"
#include "spdk/log.h"
#include "spdk_completion.h"
#include "support/poll_helpers.h"

namespace tarn::test
{

struct log_line {
    int level;
    std::string text;
};

inline std::mutex g_log_mu;
inline std::vector<log_line> g_log_lines;

inline void capture_log(int level, const char *, const int, const char *, const char *format,
                        va_list args)
{
    char buf[1024];
    vsnprintf(buf, sizeof(buf), format, args);
    std::lock_guard<std::mutex> lock(g_log_mu);
    g_log_lines.push_back({level, buf});
}

// True when a captured line at `level` contains `needle`.
inline bool log_has(int level, const std::string &needle)
{
    std::lock_guard<std::mutex> lock(g_log_mu);
    for (const log_line &l : g_log_lines) {
        if (l.level == level && l.text.find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

inline size_t log_count(int level)
{
    std::lock_guard<std::mutex> lock(g_log_mu);
    size_t n = 0;
    for (const log_line &l : g_log_lines) {
        n += l.level == level;
    }
    return n;
}

// What one block I/O reported.
struct io_result {
    bool done = false;
    bool success = false;
};

inline void io_result_cb(spdk_bdev_io *io, bool success, void *arg)
{
    auto *r = static_cast<io_result *>(arg);
    r->done = true;
    r->success = success;
    spdk_bdev_free_io(io);
}

class bdev_fixture : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> lock(g_log_mu);
            g_log_lines.clear();
        }
        spdk_log_open(capture_log);
        spdk_log_set_level(SPDK_LOG_NOTICE);
        spdk_log_set_print_level(SPDK_LOG_DISABLED);
        threads_ = std::make_unique<test_threads>(2, "bdev_test");
        scratch_ = std::make_unique<scratch_dir>("tarn_bdev");
        ASSERT_FALSE(scratch_->dir.empty());
        dir_ = scratch_->dir;
    }

    void TearDown() override
    {
        op_result fini_done;
        spdk_subsystem_fini(on_fini, &fini_done);
        EXPECT_TRUE(poll_for([&] { return fini_done.done; }));
        threads_.reset();
        spdk_log_close();
        EXPECT_EQ(scratch_->remove(), 0);
    }

    std::string write_file(const std::string &name, const std::string &text) const
    {
        std::string path = scratch_->path(name);
        EXPECT_EQ(write_text_file(path, text), 0) << path;
        return path;
    }

    // Loads a configuration file on thread 0 and polls until it completes.
    int load_file(const std::string &path, bool stop_on_error = true)
    {
        op_result r;
        spdk_subsystem_init_from_json_config(path.c_str(), "/var/tmp/spdk.sock", on_init, &r,
                                             stop_on_error);
        EXPECT_TRUE(poll_for([&] { return r.done; }));
        return r.rc;
    }

    int load_text(const std::string &json, bool stop_on_error = true)
    {
        return load_file(write_file("config.json", json), stop_on_error);
    }

    // Polls both threads until done() holds, bounded by time rather than by a poll count:
    // a file I/O or a flush on a busy disk can take far longer than a million idle polls.
    bool poll_for(const std::function<bool()> &done, int seconds = 60) const
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            threads_->poll_until_idle(1000);
        }
        return true;
    }

    // Polls both threads until the I/O reports; returns its success.
    bool wait_io(io_result &r)
    {
        EXPECT_TRUE(poll_for([&] { return r.done; }));
        return r.success;
    }

    std::unique_ptr<test_threads> threads_;
    std::unique_ptr<scratch_dir> scratch_;
    std::string dir_;
};

// An opener on the calling thread with a channel; closes both at the end of the scope.
struct open_bdev {
    spdk_bdev_desc *desc = nullptr;
    spdk_io_channel *ch = nullptr;
    test_threads *threads = nullptr;
    int rc = 0;

    open_bdev(const char *name, test_threads &t, bool write = true) : threads(&t)
    {
        rc = spdk_bdev_open_ext(
            name, write, [](spdk_bdev_event_type, spdk_bdev *, void *) {}, nullptr, &desc);
        if (rc == 0) {
            ch = spdk_bdev_get_io_channel(desc);
        }
    }
    ~open_bdev()
    {
        if (ch != nullptr) {
            spdk_put_io_channel(ch);
        }
        if (desc != nullptr) {
            spdk_bdev_close(desc);
        }
        threads->poll_until_idle();
    }
};

} // namespace tarn::test
