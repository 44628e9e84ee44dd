/* Start-up: failures of the engine's start with their line and exit status, the defaults of
 * the two environment variables, and the run script for a file-backed device. */
#include <algorithm>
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
        // A non-empty busy_ means another daemon serves the path, so nothing there is removed.
        // Otherwise the old entry goes first: a socket left by a killed daemon cannot be opened
        // for writing like a plain file.
        if (busy_.empty()) {
            unlink(tarn_socket_path);
            ok_ = write_text_file(tarn_socket_path, text) == 0;
        }
    }
    ~socket_path_marker()
    {
        // Goes by the answer taken at construction, so a path the constructor left alone is left
        // alone here too.
        if (busy_.empty()) {
            unlink(tarn_socket_path);
        }
    }
    bool ok() const { return ok_; }
    const std::string &busy() const { return busy_; }
    bool untouched() const { return read_text_file(tarn_socket_path) == text; }

  private:
    static constexpr const char *text = "left by the test\n";
    std::string busy_;
    bool ok_ = false;
};

// One run of the daemon that must end by itself. The table holds bare pointers, so a string used
// for config_text has to outlive it.
struct startup_failure_case {
    const char *name;
    const char *bdev_name;
    const char *config_text; /* null: no file at the configuration path */
    const char *cause;       /* words of the closing line's cause, or of the lines before it */
};

// Each case gets its own configuration path and run directory but shares the backing file. The
// daemon has to exit by itself with status 1, name both settings and the cause on stderr, and
// leave the socket path as it was.
TEST(tarn_e2e_startup, engine_start_failures_exit_with_a_clear_line)
{
    tarn_workspace ws;
    ASSERT_FALSE(ws.dir.empty());
    std::string backing = ws.path("file0.img");
    ASSERT_EQ(0, size_file(backing, 64 * mib));
    std::string valid = bdev_config(file_bdev_entry("bdev_aio_create", "File0", backing, 4096));
    const startup_failure_case cases[] = {
        {"missing config file", "File0", nullptr, "the configuration file does not exist"},
        {"malformed config", "File0", "{\"subsystems\": [\n {\"subsystem\": \"bdev\", ",
         "not valid JSON: parse error at line 2, column"},
        {"unknown method", "File0",
         "{\"subsystems\":[{\"subsystem\":\"bdev\",\"config\":[{\"method\":\"bdev_nope\"}]}]}",
         "the configuration was refused"},
        {"unknown bdev name", "Nvme7n1", valid.c_str(), "the bdevs present are: File0"},
        {"empty bdev name", "", valid.c_str(), "set SPDK_BDEV_NAME to a bdev that"},
    };
    int n = 0;
    for (const startup_failure_case &tc : cases) {
        std::string config = ws.path("config" + std::to_string(n) + ".json");
        // With a null text the path is still handed to the daemon, but nothing exists there.
        if (tc.config_text != nullptr) {
            ASSERT_EQ(0, write_text_file(config, tc.config_text));
        }
        // Made anew for each case, so one case cannot spoil the next. Being declared before the
        // daemon, it is destroyed after it.
        socket_path_marker marker;
        ASSERT_TRUE(marker.ok()) << marker.busy();
        tarn_daemon d;
        // The increment has to come here, after the configuration name was built from the same n:
        // config0.json goes with run0.
        ASSERT_EQ(0, d.start_daemon(tc.bdev_name, config, ws.path("run" + std::to_string(n++))));
        ASSERT_TRUE(d.wait_exit(tarn_start_timeout_ms)) << tc.name << ": still running";
        // WEXITSTATUS means something only for a normal exit, so a daemon killed by a signal must
        // stop the test here.
        ASSERT_TRUE(WIFEXITED(d.exit_status)) << tc.name;
        EXPECT_EQ(1, WEXITSTATUS(d.exit_status)) << tc.name;
        std::string err = d.err();
        // The text ends at the minus sign: any negative status will do, since the cases fail for
        // different reasons.
        EXPECT_NE(std::string::npos, err.find("tarn: storage engine failed to start: status -"))
            << tc.name << "\n"
            << err;
        // The closing quote is part of the match. It keeps a longer value from passing and makes
        // the empty bdev name show up as a pair of quotes.
        EXPECT_NE(std::string::npos, err.find("SPDK_JSON_CONFIG=\"" + config + "\"")) << tc.name;
        EXPECT_NE(std::string::npos,
                  err.find("SPDK_BDEV_NAME=\"" + std::string(tc.bdev_name) + "\""))
            << tc.name;
        EXPECT_NE(std::string::npos, err.find(tc.cause)) << tc.name << "\n" << err;
        EXPECT_TRUE(marker.untouched()) << tc.name << ": the socket path was changed";
    }
}

/* The daemon reads no command line: any argument is refused before the configuration is
 * applied, so a device it names is never opened, let alone initialised. */
TEST(tarn_e2e_startup, arguments_are_refused_before_any_device_is_opened)
{
    tarn_workspace ws;
    ASSERT_FALSE(ws.dir.empty());
    std::string backing = ws.path("file0.img");
    ASSERT_EQ(0, size_file(backing, 64 * mib));
    std::string config = ws.path("config.json");
    ASSERT_EQ(0, write_text_file(config, bdev_config(file_bdev_entry("bdev_aio_create", "File0",
                                                                     backing, 4096))));
    // The list with one empty string still passes an argument, so a check for non-empty text alone
    // would miss it. The last list names the backing file itself, the kind of argument that could
    // be mistaken for a device to set up.
    const std::vector<std::string> argument_lists[] = {{"--help"}, {"-h"}, {""}, {backing, "x"}};
    int n = 0;
    for (const std::vector<std::string> &args : argument_lists) {
        socket_path_marker marker;
        ASSERT_TRUE(marker.ok());
        std::vector<std::string> argv = {TARN_DAEMON_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        tarn_daemon d;
        // Both variables are valid here. A daemon that ignored its arguments would therefore start
        // and keep running, and the wait below would report it.
        ASSERT_EQ(0, d.start(argv, {{"SPDK_BDEV_NAME", "File0"}, {"SPDK_JSON_CONFIG", config}},
                             ws.path("args" + std::to_string(n++))));
        ASSERT_TRUE(d.wait_exit(tarn_start_timeout_ms)) << args[0] << ": still running";
        ASSERT_TRUE(WIFEXITED(d.exit_status)) << args[0];
        // Status 2 keeps a refused command line apart from the status 1 of a failed engine start.
        EXPECT_EQ(2, WEXITSTATUS(d.exit_status)) << args[0];
        std::string err = d.err();
        EXPECT_NE(std::string::npos, err.find("usage: ")) << err;
        EXPECT_NE(std::string::npos, err.find("SPDK_BDEV_NAME and SPDK_JSON_CONFIG")) << err;
        // Counting newlines over the whole of stderr also catches output from anything else that
        // prints before the exit.
        EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << "one line only:\n" << err;
        EXPECT_TRUE(marker.untouched()) << args[0];
    }
    /* Nothing was written: a started engine would have put a store on the zeroed file. */
    std::string bytes = read_text_file(backing);
    EXPECT_EQ(std::string::npos, bytes.find_first_not_of('\0'));
}

/* The traddr of the shipped default configuration. */
std::string default_config_pci_address(const std::string &config_text)
{
    // The match is exact, including the single space after the colon. Other spacing gives an empty
    // result, which the caller asserts against.
    const std::string key = "\"traddr\": \"";
    size_t at = config_text.find(key);
    if (at == std::string::npos) {
        return "";
    }
    // The key is 11 characters long: found at 40, the value starts at 51, and a closing quote at
    // 63 gives 63 - 51 = 12 characters.
    size_t start = at + key.size();
    return config_text.substr(start, config_text.find('"', start) - start);
}

// The defaults are visible only in the failure line, so this test needs the start to fail. It does
// so because the PCI address in the shipped configuration has no device on this machine.
TEST(tarn_e2e_startup, unset_variables_select_nvme0n1_and_the_shipped_config)
{
    const std::string shipped = std::string(TARN_SOURCE_DIR) + "/src/tarnnvme.json";
    std::string address = default_config_pci_address(read_text_file(shipped));
    ASSERT_FALSE(address.empty()) << shipped;
    struct stat st;
    // Linux keeps an entry here for each PCI device, named by its address. The check must come
    // before the start, or the test could open a real disk.
    if (stat(("/sys/bus/pci/devices/" + address).c_str(), &st) == 0) {
        GTEST_SKIP() << "a device is present at " << address << "; not starting on it";
    }
    tarn_workspace ws;
    socket_path_marker marker;
    ASSERT_TRUE(marker.ok()) << marker.busy();
    tarn_daemon d;
    // The variables have to be absent, not empty: an empty SPDK_BDEV_NAME is an error of its own
    // in the failure table above.
    ASSERT_EQ(0, d.start({TARN_DAEMON_PATH},
                         {{"SPDK_BDEV_NAME", "", true}, {"SPDK_JSON_CONFIG", "", true}},
                         ws.path("defaults")));
    ASSERT_TRUE(d.wait_exit(tarn_start_timeout_ms));
    ASSERT_TRUE(WIFEXITED(d.exit_status));
    EXPECT_EQ(1, WEXITSTATUS(d.exit_status));
    std::string err = d.err();
    EXPECT_NE(std::string::npos, err.find("SPDK_JSON_CONFIG=\"" + shipped + "\"")) << err;
    EXPECT_NE(std::string::npos, err.find("SPDK_BDEV_NAME=\"Nvme0n1\"")) << err;
    EXPECT_TRUE(marker.untouched());
}

struct run_script_case {
    const char *name;
    bool file_option; /* --file in the workspace, else the default file under HOME */
};

// Runs the script twice with the same arguments and environment. The first run has to create the
// file with the requested size, the second has to serve the blob that the first one stored.
TEST(tarn_e2e_startup, run_script_creates_the_backing_file_and_serves_it)
{
    // The socket path is fixed, so a daemon already serving there would answer this test's client
    // in place of the one under test.
    const std::string busy = tarn_foreign_daemon_line();
    ASSERT_TRUE(busy.empty()) << busy;
    const run_script_case cases[] = {
        {"given file", true},
        {"default data directory", false},
    };
    for (const run_script_case &tc : cases) {
        tarn_workspace ws;
        std::string file = tc.file_option ? ws.path("data/file0.img")
                                          : ws.path("home/.local/state/tarn/file0.img");
        std::vector<std::string> argv = {std::string(TARN_SOURCE_DIR) + "/scripts/run-daemon",
                                         "--daemon", TARN_DAEMON_PATH, "--size", "64M"};
        if (tc.file_option) {
            argv.insert(argv.end(), {"--file", file});
        }
        // HOME points into the workspace so that the default file never lands in the user's real
        // home. The other three are cleared because inherited values could move the file away from
        // the path expected above.
        const std::vector<tarn_env_setting> env = {{"HOME", ws.path("home")},
                                                   {"XDG_STATE_HOME", "", true},
                                                   {"TARN_DATA_DIR", "", true},
                                                   {"TARN_BACKING_FILE", "", true}};
        tarn_daemon d;
        ASSERT_EQ(0, d.start(argv, env, ws.path("script")));
        ASSERT_EQ(0, d.wait_ready(tarn_start_timeout_ms)) << tc.name << "\n" << d.err();
        struct stat st;
        ASSERT_EQ(0, stat(file.c_str(), &st)) << tc.name;
        EXPECT_EQ(static_cast<off_t>(64 * mib), st.st_size) << tc.name;

        tarn_client c;
        ASSERT_EQ(0, tarn_client_connect(&c));
        tarn_req create = tarn_make_create(mib);
        tarn_resp resp{};
        ASSERT_EQ(0, tarn_client_call(&c, &create, &resp, tarn_call_timeout_ms));
        EXPECT_EQ(0, resp.status) << tc.name;
        // The first daemon must be gone before the second run, which needs the same backing file
        // and socket path. No sync or close follows the create, yet the blob must be found again.
        d.kill_and_reap();

        /* A second run finds the file and keeps what it holds. */
        tarn_daemon again;
        ASSERT_EQ(0, again.start(argv, env, ws.path("script2")));
        ASSERT_EQ(0, again.wait_ready(tarn_start_timeout_ms)) << tc.name << "\n" << again.err();
        tarn_client c2;
        ASSERT_EQ(0, tarn_client_connect(&c2));
        // The id comes from the first run, so the open succeeds only if the store was loaded and
        // not set up afresh.
        tarn_req open = tarn_make_open(resp.blob_id);
        tarn_resp opened{};
        ASSERT_EQ(0, tarn_client_call(&c2, &open, &opened, tarn_call_timeout_ms));
        EXPECT_EQ(0, opened.status) << tc.name;
        EXPECT_EQ(mib, opened.size) << tc.name;
    }
}

} // namespace
