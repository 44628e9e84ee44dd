/* Runs the real daemon binary as a child process for end-to-end tests: a temporary workspace
 * with a backing file and an SPDK JSON configuration, the child's stdout and stderr captured
 * in files, readiness by connecting to the socket, SIGKILL and reaping at the end. */
#ifndef TARN_TESTS_SUPPORT_TARN_DAEMON_H
#define TARN_TESTS_SUPPORT_TARN_DAEMON_H

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "bdev_json.h"
#include "scratch_dir.h"

/* The workspace of one end-to-end test: a scratch directory under /tmp. */
struct tarn_workspace : scratch_dir {
    tarn_workspace() : scratch_dir("tarn-e2e") {}
};

/* One environment change for the child: set `name` to `value`, or unset it. */
struct tarn_env_setting {
    std::string name;
    std::string value;
    bool unset = false;
};

/* The line a test gives when a daemon it did not start serves the fixed socket path, or
 * empty when none does. Such a daemon is left alone: no test starts another daemon or touches
 * the path while it serves. */
std::string tarn_foreign_daemon_line();

struct tarn_daemon {
    pid_t pid = -1;
    /* Set by a test that starts a second daemon beside its own on purpose. */
    bool beside_own_daemon = false;
    std::string stdout_path;
    std::string stderr_path;
    int exit_status = -1; /* waitpid status once reaped */

    tarn_daemon() = default;
    ~tarn_daemon(); /* kills and reaps a child still running */
    tarn_daemon(const tarn_daemon &) = delete;
    tarn_daemon &operator=(const tarn_daemon &) = delete;

    /* Starts `argv[0]` (the daemon binary, or a script) with the given environment changes;
     * output goes to `log_prefix`.stdout and `log_prefix`.stderr. 0 or a negative errno. */
    int start(const std::vector<std::string> &argv, const std::vector<tarn_env_setting> &env,
              const std::string &log_prefix);
    /* Starts the daemon binary with SPDK_BDEV_NAME and SPDK_JSON_CONFIG set; -EADDRINUSE,
     * with tarn_foreign_daemon_line on stderr, when another daemon serves the socket path. */
    int start_daemon(const std::string &bdev_name, const std::string &json_config,
                     const std::string &log_prefix);
    /* Waits until the socket accepts a connection (0), the child exits (-ECHILD) or the time
     * runs out (-ETIMEDOUT). */
    int wait_ready(int timeout_ms);
    /* Waits for the child to exit; true once reaped (exit_status set). */
    bool wait_exit(int timeout_ms);
    bool running();
    /* SIGKILL and reap. */
    void kill_and_reap();

    std::string out() const { return read_text_file(stdout_path); }
    std::string err() const { return read_text_file(stderr_path); }
    /* Waits until stdout or stderr holds `text`. */
    bool wait_for_output(const std::string &text, int timeout_ms) const;
};

#endif /* TARN_TESTS_SUPPORT_TARN_DAEMON_H */
