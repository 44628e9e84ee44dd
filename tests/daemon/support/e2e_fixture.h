/* Fixture of the end-to-end tests: a workspace with a sparse backing file and its SPDK JSON
 * configuration, the real daemon started on it, and helpers for calls that must succeed. */
#ifndef TARN_TESTS_SUPPORT_E2E_FIXTURE_H
#define TARN_TESTS_SUPPORT_E2E_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "byte_pattern.h"
#include "tarn_client.h"
#include "tarn_daemon.h"

constexpr uint64_t mib = 1024 * 1024;
/* Generous bounds: the daemon may run under sanitizers on a loaded machine. */
constexpr int tarn_start_timeout_ms = 30000;
constexpr int tarn_call_timeout_ms = 20000;
/* How long a connection must stay silent to count as getting no answer. */
constexpr int tarn_silence_ms = 500;

constexpr const char *tarn_test_bdev = "File0";

/* A blob created through the daemon: its id and the handle that CREATE opened. */
struct tarn_test_blob {
    uint64_t blob_id = 0;
    uint64_t handle_id = 0;
};

class tarn_e2e : public ::testing::Test
{
  protected:
    static constexpr uint64_t backing_bytes = 256 * mib;

    tarn_workspace ws;
    std::string backing;
    std::string config;
    tarn_daemon daemon;
    int starts = 0;

    void SetUp() override
    {
        ASSERT_FALSE(ws.dir.empty());
        backing = ws.path("file0.img");
        config = ws.path("file0.json");
        ASSERT_EQ(0, size_file(backing, backing_bytes));
        ASSERT_EQ(0,
                  write_text_file(config, bdev_config(file_bdev_entry(
                                              "bdev_aio_create", tarn_test_bdev, backing, 4096))));
        start();
    }

    void TearDown() override { daemon.kill_and_reap(); }

    /* Starts the daemon on the workspace's device and waits until its socket accepts. */
    void start()
    {
        std::string logs = ws.path("daemon" + std::to_string(starts++));
        ASSERT_EQ(0, daemon.start_daemon(tarn_test_bdev, config, logs))
            << tarn_foreign_daemon_line();
        int rc = daemon.wait_ready(tarn_start_timeout_ms);
        ASSERT_EQ(0, rc) << "daemon did not start:\n" << daemon.err();
    }

    /* SIGKILL, then start again on the same device. */
    void restart()
    {
        daemon.kill_and_reap();
        start();
    }

    void connect(tarn_client *c) { ASSERT_EQ(0, tarn_client_connect(c)) << "connect"; }

    /* Sends `req`, waits for its answer and checks its opcode; returns the status. */
    int32_t call(tarn_client *c, const tarn_req &req, tarn_resp *out = nullptr)
    {
        tarn_resp resp{};
        int rc = tarn_client_call(c, &req, &resp, tarn_call_timeout_ms);
        EXPECT_EQ(0, rc) << "no answer to opcode " << req.opcode;
        if (rc != 0) {
            return INT32_MIN;
        }
        EXPECT_EQ(req.opcode, resp.opcode);
        int32_t status = resp.status;
        if (out != nullptr) {
            *out = resp;
        } else {
            tarn_resp_release(&resp);
        }
        return status;
    }

    tarn_test_blob create(tarn_client *c, uint64_t size_hint)
    {
        tarn_resp resp{};
        EXPECT_EQ(0, call(c, tarn_make_create(size_hint), &resp));
        return {resp.blob_id, resp.handle_id};
    }

    /* Opens `blob_id`; returns the new handle and stores the reported size. */
    uint64_t open(tarn_client *c, uint64_t blob_id, uint64_t *size_bytes = nullptr)
    {
        tarn_resp resp{};
        EXPECT_EQ(0, call(c, tarn_make_open(blob_id), &resp));
        if (size_bytes != nullptr) {
            *size_bytes = resp.size;
        }
        return resp.handle_id;
    }

    void write(tarn_client *c, uint64_t handle, uint64_t offset, const std::vector<uint8_t> &data)
    {
        tarn_resp resp{};
        ASSERT_EQ(0, call(c, tarn_make_write(handle, offset, data.data(), data.size()), &resp));
        EXPECT_EQ(data.size(), resp.bytes_written);
    }

    std::vector<uint8_t> read(tarn_client *c, uint64_t handle, uint64_t offset, uint64_t length)
    {
        tarn_resp resp{};
        std::vector<uint8_t> out;
        if (call(c, tarn_make_read(handle, offset, length), &resp) == 0) {
            EXPECT_EQ(length, resp.length);
            if (resp.data != nullptr) {
                out.assign(resp.data, resp.data + resp.length);
            }
            tarn_resp_release(&resp);
        }
        return out;
    }
};

#endif /* TARN_TESTS_SUPPORT_E2E_FIXTURE_H */
