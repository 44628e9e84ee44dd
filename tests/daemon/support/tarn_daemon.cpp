/*
 * Runs a daemon as a child process with its output sent to log files, and follows it until it is
 * reaped. Starting forks and executes the binary; readiness is then found by connecting to the
 * socket, and the waiting calls poll every 10 ms until a deadline. The pid and exit status are the
 * shared state: a pid of -1 means there is no child to wait for, and the status stays -1 from a
 * start until that child is reaped.
 */
#include "tarn_daemon.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tarn_client.h"

extern char **environ;

#ifndef TARN_DAEMON_PATH
#error "TARN_DAEMON_PATH must name the daemon binary"
#endif

namespace
{

using clock_type = std::chrono::steady_clock;

/* The parent's environment with `changes` applied, as NAME=VALUE strings. */
std::vector<std::string> child_environment(const std::vector<tarn_env_setting> &changes)
{
    // Changed names are dropped from the inherited list first, so a new value never sits beside
    // the old one. With A=1 and B=2 inherited, setting A to 3 gives B=2, A=3; unsetting A leaves
    // only B=2.
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool changed = false;
        for (const tarn_env_setting &c : changes) {
            changed = changed || c.name == name;
        }
        if (!changed) {
            env.push_back(entry);
        }
    }
    for (const tarn_env_setting &c : changes) {
        if (!c.unset) {
            env.push_back(c.name + "=" + c.value);
        }
    }
    return env;
}

// The pointers borrow from `strings`, which must outlive the result and stay unmodified. The
// closing null is the end mark execve needs.
std::vector<char *> c_strings(const std::vector<std::string> &strings)
{
    std::vector<char *> out;
    for (const std::string &s : strings) {
        out.push_back(const_cast<char *>(s.c_str()));
    }
    out.push_back(nullptr);
    return out;
}

/* Child side of start(): only async-signal-safe calls, since the test may run threads. */
[[noreturn]] void exec_child(char *const *argv, char *const *envp, const char *out, const char *err)
{
    // The descriptors opened here close on exec, while the copies dup2 makes on stdout and stderr
    // stay open for the daemon.
    int out_fd = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err_fd = open(err, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_fd < 0 || err_fd < 0 || dup2(out_fd, STDOUT_FILENO) < 0 ||
        dup2(err_fd, STDERR_FILENO) < 0) {
        _exit(127);
    }
    // Returns only on failure. There is no PATH search, so argv[0] must be a usable path. _exit
    // skips the exit handlers and stdio buffers inherited from the test process.
    execve(argv[0], argv, envp);
    _exit(127);
}

} // namespace

tarn_daemon::~tarn_daemon()
{
    kill_and_reap();
}

int tarn_daemon::start(const std::vector<std::string> &argv,
                       const std::vector<tarn_env_setting> &env, const std::string &log_prefix)
{
    stdout_path = log_prefix + ".stdout";
    stderr_path = log_prefix + ".stderr";
    exit_status = -1;
    // Everything the child needs is built before the fork, because allocating memory is not
    // async-signal-safe. A failed exec is not reported here: start still returns 0, and the child
    // shows up later as exited with 127.
    std::vector<std::string> env_strings = child_environment(env);
    std::vector<char *> child_argv = c_strings(argv);
    std::vector<char *> child_envp = c_strings(env_strings);
    pid_t child = fork();
    if (child < 0) {
        return -errno;
    }
    if (child == 0) {
        exec_child(child_argv.data(), child_envp.data(), stdout_path.c_str(), stderr_path.c_str());
    }
    pid = child;
    return 0;
}

// Any failure to connect counts as no daemon and gives an empty string.
std::string tarn_foreign_daemon_line()
{
    tarn_client probe;
    if (tarn_client_connect(&probe) != 0) {
        return "";
    }
    tarn_client_close(&probe);
    return std::string(tarn_socket_path) +
           " is served by a running daemon; not starting another on it (stop that daemon to "
           "run these tests)";
}

int tarn_daemon::start_daemon(const std::string &bdev_name, const std::string &json_config,
                              const std::string &log_prefix)
{
    // Checked before the fork, because a daemon already serving the path would answer the
    // readiness probe in place of the new child.
    if (!beside_own_daemon) {
        std::string busy = tarn_foreign_daemon_line();
        if (!busy.empty()) {
            fprintf(stderr, "%s\n", busy.c_str());
            return -EADDRINUSE;
        }
    }
    return start({TARN_DAEMON_PATH},
                 {{"SPDK_BDEV_NAME", bdev_name}, {"SPDK_JSON_CONFIG", json_config}}, log_prefix);
}

bool tarn_daemon::running()
{
    if (pid < 0) {
        return false;
    }
    int status = 0;
    // With WNOHANG this returns 0 while the child lives. Once it has exited, the call reaps it,
    // and clearing the pid keeps a later kill from hitting a process that reuses the number.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
        exit_status = status;
        pid = -1;
        return false;
    }
    return true;
}

int tarn_daemon::wait_ready(int timeout_ms)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // A child that dies during startup ends the wait at once instead of using up the timeout.
        if (!running()) {
            return -ECHILD;
        }
        tarn_client probe;
        if (tarn_client_connect(&probe) == 0) {
            tarn_client_close(&probe);
            /* A stale socket file cannot accept, so the connection is this child's unless a
             * daemon from elsewhere serves the path; the child must still be alive. */
            return running() ? 0 : -ECHILD;
        }
        // Tested after the attempt, so a timeout of 0 still probes once.
        if (clock_type::now() >= deadline) {
            return -ETIMEDOUT;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool tarn_daemon::wait_exit(int timeout_ms)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (running()) {
        if (clock_type::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Tells a reaped child from one that was never started. A child reaped earlier gives true
    // immediately.
    return exit_status != -1;
}

// Does nothing without a child, so the destructor may follow an explicit call. The blocking wait
// means the process is gone before a restart goes on.
void tarn_daemon::kill_and_reap()
{
    if (pid < 0) {
        return;
    }
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // This is the raw wait status, not an exit code: death by SIGKILL is normally 9, and an exit
    // with 127 is 32512.
    exit_status = status;
    pid = -1;
}

bool tarn_daemon::wait_for_output(const std::string &text, int timeout_ms) const
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Each log is searched on its own, so text split between the two is not found. Output is
        // checked before the deadline, so a timeout of 0 still looks once.
        if (out().find(text) != std::string::npos || err().find(text) != std::string::npos) {
            return true;
        }
        if (clock_type::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
