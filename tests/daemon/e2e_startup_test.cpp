/* Start-up: failures of the engine's start with their line and exit status, the defaults of
 * the two environment variables, and the run script for a file-backed device. */
#include <cerrno>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e_fixture.h"

namespace
{

/* Puts a plain file at the socket path, so a test can tell whether a daemon touched it. */
class socket_path_marker
{
  public:
    /* A path that a running daemon serves is left alone, and ok() is then false. */
    socket_path_marker() : busy_(tarn_foreign_daemon_line())
    {
        if (busy_.empty()) {
            unlink(TARN_SOCKET_PATH);
            ok_ = tarn_write_text_file(TARN_SOCKET_PATH, kText) == 0;
        }
    }
    ~socket_path_marker()
    {
        if (busy_.empty()) {
            unlink(TARN_SOCKET_PATH);
        }
    }
    bool ok() const { return ok_; }
    const std::string &busy() const { return busy_; }
    bool untouched() const { return tarn_read_text_file(TARN_SOCKET_PATH) == kText; }

  private:
    static constexpr const char *kText = "left by the test\n";
    std::string busy_;
    bool ok_ = false;
};

struct startup_failure_case {
    const char *name;
    const char *bdev_name;
    const char *config_text; /* null: no file at the configuration path */
};

TEST(tarn_e2e_startup, engine_start_failures_exit_with_a_clear_line)
{
    tarn_workspace ws;
    ASSERT_FALSE(ws.dir.empty());
    std::string backing = ws.path("file0.img");
    ASSERT_EQ(0, tarn_make_backing_file(backing, 64 * MIB));
    std::string valid = "{\"subsystems\":[{\"subsystem\":\"bdev\",\"config\":[{\"method\":"
                        "\"bdev_aio_create\",\"params\":{\"name\":\"File0\",\"filename\":\"" +
                        backing + "\",\"block_size\":4096}}]}]}";
    const startup_failure_case cases[] = {
        {"missing config file", "File0", nullptr},
        {"malformed config", "File0", "{\"subsystems\": [ {\"subsystem\": \"bdev\", "},
        {"unknown method", "File0",
         "{\"subsystems\":[{\"subsystem\":\"bdev\",\"config\":[{\"method\":\"bdev_nope\"}]}]}"},
        {"unknown bdev name", "Nvme7n1", valid.c_str()},
        {"empty bdev name", "", valid.c_str()},
    };
    int n = 0;
    for (const startup_failure_case &tc : cases) {
        std::string config = ws.path("config" + std::to_string(n) + ".json");
        if (tc.config_text != nullptr) {
            ASSERT_EQ(0, tarn_write_text_file(config, tc.config_text));
        }
        socket_path_marker marker;
        ASSERT_TRUE(marker.ok()) << marker.busy();
        tarn_daemon d;
        ASSERT_EQ(0, d.start_daemon(tc.bdev_name, config, ws.path("run" + std::to_string(n++))));
        ASSERT_TRUE(d.wait_exit(TARN_START_TIMEOUT_MS)) << tc.name << ": still running";
        ASSERT_TRUE(WIFEXITED(d.exit_status)) << tc.name;
        EXPECT_EQ(1, WEXITSTATUS(d.exit_status)) << tc.name;
        std::string err = d.err();
        EXPECT_NE(std::string::npos, err.find("tarn: storage engine failed to start: status -"))
            << tc.name << "\n"
            << err;
        EXPECT_NE(std::string::npos, err.find("SPDK_JSON_CONFIG=\"" + config + "\"")) << tc.name;
        EXPECT_NE(std::string::npos,
                  err.find("SPDK_BDEV_NAME=\"" + std::string(tc.bdev_name) + "\""))
            << tc.name;
        EXPECT_TRUE(marker.untouched()) << tc.name << ": the socket path was changed";
    }
}

/* The traddr of the shipped default configuration. */
std::string default_config_pci_address(const std::string &config_text)
{
    const std::string key = "\"traddr\": \"";
    size_t at = config_text.find(key);
    if (at == std::string::npos) {
        return "";
    }
    size_t start = at + key.size();
    return config_text.substr(start, config_text.find('"', start) - start);
}

TEST(tarn_e2e_startup, unset_variables_select_nvme0n1_and_the_shipped_config)
{
    const std::string shipped = std::string(TARN_SOURCE_DIR) + "/src/tarnnvme.json";
    std::string address = default_config_pci_address(tarn_read_text_file(shipped));
    ASSERT_FALSE(address.empty()) << shipped;
    struct stat st;
    if (stat(("/sys/bus/pci/devices/" + address).c_str(), &st) == 0) {
        GTEST_SKIP() << "a device is present at " << address << "; not starting on it";
    }
    tarn_workspace ws;
    socket_path_marker marker;
    ASSERT_TRUE(marker.ok()) << marker.busy();
    tarn_daemon d;
    ASSERT_EQ(0, d.start({TARN_DAEMON_PATH},
                         {{"SPDK_BDEV_NAME", "", true}, {"SPDK_JSON_CONFIG", "", true}},
                         ws.path("defaults")));
    ASSERT_TRUE(d.wait_exit(TARN_START_TIMEOUT_MS));
    ASSERT_TRUE(WIFEXITED(d.exit_status));
    EXPECT_EQ(1, WEXITSTATUS(d.exit_status));
    std::string err = d.err();
    EXPECT_NE(std::string::npos, err.find("SPDK_JSON_CONFIG=\"" + shipped + "\"")) << err;
    EXPECT_NE(std::string::npos, err.find("SPDK_BDEV_NAME=\"Nvme0n1\"")) << err;
    EXPECT_TRUE(marker.untouched());
}

TEST(tarn_e2e_startup, run_script_creates_the_backing_file_and_serves_it)
{
    const std::string busy = tarn_foreign_daemon_line();
    ASSERT_TRUE(busy.empty()) << busy;
    tarn_workspace ws;
    std::string file = ws.path("data/file0.img");
    tarn_daemon d;
    ASSERT_EQ(0, d.start({std::string(TARN_SOURCE_DIR) + "/scripts/run-daemon", "--daemon",
                          TARN_DAEMON_PATH, "--file", file, "--size", "64M"},
                         {}, ws.path("script")));
    ASSERT_EQ(0, d.wait_ready(TARN_START_TIMEOUT_MS)) << d.err();
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(static_cast<off_t>(64 * MIB), st.st_size);

    tarn_client c;
    ASSERT_EQ(0, tarn_client_connect(&c));
    tarn_req create = tarn_make_create(MIB);
    tarn_resp resp{};
    ASSERT_EQ(0, tarn_client_call(&c, &create, &resp, TARN_CALL_TIMEOUT_MS));
    EXPECT_EQ(0, resp.status);
    d.kill_and_reap();

    /* A second run finds the file and keeps what it holds. */
    tarn_daemon again;
    ASSERT_EQ(0, again.start({std::string(TARN_SOURCE_DIR) + "/scripts/run-daemon", "--daemon",
                              TARN_DAEMON_PATH, "--file", file, "--size", "64M"},
                             {}, ws.path("script2")));
    ASSERT_EQ(0, again.wait_ready(TARN_START_TIMEOUT_MS)) << again.err();
    tarn_client c2;
    ASSERT_EQ(0, tarn_client_connect(&c2));
    tarn_req open = tarn_make_open(resp.blob_id);
    tarn_resp opened{};
    ASSERT_EQ(0, tarn_client_call(&c2, &open, &opened, TARN_CALL_TIMEOUT_MS));
    EXPECT_EQ(0, opened.status);
    EXPECT_EQ(MIB, opened.size);
}

} // namespace
