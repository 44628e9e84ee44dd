/* The configuration loader: SPDK's JSON configuration format, bdev subsystem only.
 * Entries run in order on the calling thread; each method is a row of config_methods.cpp. */
#include "config_methods.h"

#include "spdk/init.h"
#include "spdk/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>

namespace
{

/* A configuration file is a few kilobytes; anything this large is not one. */
constexpr off_t max_config_bytes = 16 * 1024 * 1024;

// One pass over the entries, kept on the heap because a method may complete long after run_entries
// has returned. start_run creates it, finish_run deletes it, and in between its pointer travels
// with the queued message or the pending method.
struct config_run {
    spdk_subsystem_init_fn cb;
    void *cb_arg;
    bool stop_on_error;
    nlohmann::json entries; /* the bdev subsystem's entries, in file order */
    size_t next_entry;
    // With stop_on_error off the run goes on past failures and reports this one at the end:
    // entries ending with 0, -EINVAL, 0 and -ENODEV give -EINVAL.
    int first_error;
    /* Set while a method runs, so a completion inside the method is told apart from a later
     * one (which must resume the run). */
    bool in_method;
    bool completed_inline;
    int inline_rc;
};

void run_entries(config_run *run);

/* Reads the whole file into a malloc'd, NUL-terminated buffer. */
int read_config_file(const char *path, char **text, size_t *len)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -errno;
    }
    struct stat st;
    // Only a regular file has an st_size that tells how much to read, so a directory or a pipe is
    // refused. The limit is checked before the allocation that depends on it; a file of exactly
    // max_config_bytes still passes.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > max_config_bytes) {
        close(fd);
        return -EINVAL;
    }
    char *buf = static_cast<char *>(malloc(static_cast<size_t>(st.st_size) + 1));
    if (buf == nullptr) {
        close(fd);
        return -ENOMEM;
    }
    size_t got = 0;
    while (got < static_cast<size_t>(st.st_size)) {
        ssize_t n = read(fd, buf + got, static_cast<size_t>(st.st_size) - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    // got is less than st_size when the file shrank after fstat, so the terminator and the length
    // follow what was really read.
    buf[got] = '\0';
    *text = buf;
    *len = got;
    return 0;
}

/* Checks the outer structure and collects the bdev entries; -EINVAL with a line when the
 * structure is not SPDK's. */
int collect_bdev_entries(const char *path, const nlohmann::json &root, nlohmann::json &entries)
{
    auto subsystems = root.is_object() ? root.find("subsystems") : root.end();
    if (!root.is_object() || subsystems == root.end() || !subsystems->is_array()) {
        SPDK_ERRLOG("configuration %s: the top level must be an object with a \"subsystems\" "
                    "array\n",
                    path);
        return -EINVAL;
    }
    entries = nlohmann::json::array();
    for (const auto &sub : *subsystems) {
        auto name = sub.is_object() ? sub.find("subsystem") : sub.end();
        if (!sub.is_object() || name == sub.end() || !name->is_string()) {
            SPDK_ERRLOG("configuration %s: every subsystem needs a \"subsystem\" name\n", path);
            return -EINVAL;
        }
        const std::string &sub_name = name->get_ref<const std::string &>();
        auto config = sub.find("config");
        bool has_config = config != sub.end() && !config->is_null();
        // A missing or null "config" counts as no entries. This check comes before the name is
        // compared, so a malformed "config" fails the load even in a subsystem that would be
        // skipped.
        if (has_config && !config->is_array()) {
            SPDK_ERRLOG("configuration %s: \"config\" of subsystem %s must be an array\n", path,
                        sub_name.c_str());
            return -EINVAL;
        }
        if (sub_name != "bdev") {
            SPDK_NOTICELOG("configuration %s: subsystem %s skipped: not provided here\n", path,
                           sub_name.c_str());
            continue;
        }
        if (has_config) {
            // Several bdev subsystems are joined in file order, and the index in later error lines
            // counts through the joined list: after a first one with 2 entries, the second one
            // starts at entry 2. Entries are copied because root is gone once parse_config
            // returns.
            for (const auto &entry : *config) {
                entries.push_back(entry);
            }
        }
    }
    return 0;
}

/* A SAX handler that builds nothing and keeps the parser's message of the first error, which
 * names its line and column. */
struct json_error_finder : nlohmann::json_sax<nlohmann::json> {
    std::string message;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t &) override { return true; }
    bool string(string_t &) override { return true; }
    bool binary(binary_t &) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t &) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string &,
                     const nlohmann::detail::exception &ex) override
    {
        message = ex.what();
        return false;
    }
};

/* Where the text stops being JSON, in the parser's words ("parse error at line L, column C:
 * ..."); empty when it cannot tell. */
std::string json_error_position(const char *text, size_t len)
{
    json_error_finder finder;
    nlohmann::json::sax_parse(text, text + len, &finder);
    const std::string prefix = "] ";
    size_t at = finder.message.find(prefix);
    return at == std::string::npos ? finder.message : finder.message.substr(at + prefix.size());
}

int parse_config(const char *path, nlohmann::json &entries)
{
    if (path == nullptr) {
        SPDK_ERRLOG("configuration: no file given\n");
        return -EINVAL;
    }
    char *text = nullptr;
    size_t len = 0;
    int rc = read_config_file(path, &text, &len);
    if (rc != 0) {
        SPDK_ERRLOG("configuration %s: cannot read the file: %s\n", path, strerror(-rc));
        return -EINVAL;
    }
    std::unique_ptr<char, decltype(&free)> owned(text, free);
    // The last argument turns parse exceptions off, so bad text gives a discarded value. That
    // loses the parser's message, which is why the error branch goes through the text a second
    // time with json_error_position.
    nlohmann::json root = nlohmann::json::parse(text, text + len, nullptr, false);
    if (root.is_discarded()) {
        SPDK_ERRLOG("configuration %s: not valid JSON: %s\n", path,
                    json_error_position(text, len).c_str());
        return -EINVAL;
    }
    return collect_bdev_entries(path, root, entries);
}

// Ends the run with its one callback. The callback and its argument are copied out because run is
// deleted before the call; whoever calls this must not touch run afterwards.
void finish_run(config_run *run, int rc)
{
    spdk_subsystem_init_fn cb = run->cb;
    void *cb_arg = run->cb_arg;
    delete run;
    cb(rc, cb_arg);
}

/* A method that finished later, from a bdev unregistration. */
void method_done(void *arg, int rc)
{
    auto *run = static_cast<config_run *>(arg);
    // apply_entry is still waiting for the method to return, so the result is only noted for it to
    // pick up. Resuming here would nest a second loop inside the first and start the next entry
    // too early.
    if (run->in_method) {
        run->completed_inline = true;
        run->inline_rc = rc;
        return;
    }
    // next_entry moved on before the method started, so the finished entry is the one before it:
    // while entry 3 runs, next_entry is 4.
    size_t index = run->next_entry - 1;
    if (rc != 0) {
        const auto &entry = run->entries[index];
        SPDK_ERRLOG("config entry %zu (%s): failed: %s\n", index,
                    entry["method"].get_ref<const std::string &>().c_str(), strerror(-rc));
        if (run->first_error == 0) {
            run->first_error = rc;
        }
        if (run->stop_on_error) {
            finish_run(run, rc);
            return;
        }
    }
    run_entries(run);
}

/* Applies one entry. Returns 1 when the method completes later through method_done, else 0 or
 * a negative errno, after logging the entry's error line. */
int apply_entry(config_run *run, size_t index)
{
    const nlohmann::json &entry = run->entries[index];
    auto method = entry.is_object() ? entry.find("method") : entry.end();
    if (!entry.is_object() || method == entry.end() || !method->is_string()) {
        SPDK_ERRLOG("config entry %zu: needs a \"method\" string\n", index);
        return -EINVAL;
    }
    const char *name = method->get_ref<const std::string &>().c_str();
    static const nlohmann::json no_params = nlohmann::json::object();
    auto params = entry.find("params");
    if (params != entry.end() && !params->is_object()) {
        SPDK_ERRLOG("config entry %zu (%s): \"params\" must be an object\n", index, name);
        return -EINVAL;
    }
    const nlohmann::json &p = params != entry.end() ? *params : no_params;
    bdev_problem problem = {};
    method_call call = {method_done, run, false};
    // The flags are set before the call because method_done may run inside it. If it does, the
    // result waits in inline_rc and the entry ends like a synchronous one; if it comes later,
    // in_method is already false and method_done resumes the run.
    run->in_method = true;
    run->completed_inline = false;
    int rc = config_method_run(name, p, &call, &problem);
    run->in_method = false;
    if (rc == 0 && call.async) {
        if (!run->completed_inline) {
            return 1;
        }
        rc = run->inline_rc;
        if (rc != 0) {
            // An inline completion brings only a number, so the text for the error line below is
            // made from it.
            bdev_problem_set(&problem, "failed: %s", strerror(-rc));
        }
    }
    if (rc != 0) {
        SPDK_ERRLOG("config entry %zu (%s): %s\n", index, name, problem.text);
    }
    return rc;
}

// Entered at the start and again after each late completion, with next_entry as its only position.
// It ends in finish_run or leaves a method pending, so run must not be used after it returns.
void run_entries_unguarded(config_run *run)
{
    while (run->next_entry < run->entries.size()) {
        size_t index = run->next_entry++;
        int rc = apply_entry(run, index);
        if (rc == 1) {
            return; /* resumed by method_done */
        }
        if (rc != 0) {
            if (run->first_error == 0) {
                run->first_error = rc;
            }
            if (run->stop_on_error) {
                finish_run(run, rc);
                return;
            }
        }
    }
    finish_run(run, run->first_error);
}

void run_entries(config_run *run)
{
    try {
        run_entries_unguarded(run);
    } catch (const std::bad_alloc &) {
        // Running out of memory ends the run even when stop_on_error is off, and -ENOMEM replaces
        // an earlier first_error.
        SPDK_ERRLOG("configuration: out of memory\n");
        finish_run(run, -ENOMEM);
    }
}

void run_entries_msg(void *arg)
{
    run_entries(static_cast<config_run *>(arg));
}

// Reads and checks the whole file now but applies nothing yet: the entries run from a message to
// the current SPDK thread. A nonzero return means that no message was queued and cb_fn was not
// called, which leaves that call to the caller; after 0 the run makes it.
int start_run(const char *path, spdk_subsystem_init_fn cb_fn, void *cb_arg, bool stop_on_error)
{
    auto *run = new (std::nothrow) config_run{};
    if (run == nullptr) {
        return -ENOMEM;
    }
    int rc = parse_config(path, run->entries);
    if (rc != 0) {
        delete run;
        return rc;
    }
    struct spdk_thread *thread = spdk_get_thread();
    if (thread == nullptr) {
        SPDK_ERRLOG("configuration %s: must be applied on an SPDK thread\n", path);
        delete run;
        return -EINVAL;
    }
    run->cb = cb_fn;
    run->cb_arg = cb_arg;
    run->stop_on_error = stop_on_error;
    rc = spdk_thread_send_msg(thread, run_entries_msg, run);
    if (rc != 0) {
        SPDK_ERRLOG("configuration %s: cannot queue the work: %d\n", path, rc);
        delete run;
    }
    return rc;
}

struct fini_run {
    spdk_subsystem_fini_fn cb;
    void *cb_arg;
};

void fini_next(fini_run *run);

void fini_step_done(void *arg, int rc)
{
    if (rc != 0) {
        SPDK_ERRLOG("subsystem fini: a bdev could not be removed: %d\n", rc);
    }
    fini_next(static_cast<fini_run *>(arg));
}

// Removes one bdev per round: takes the first, unregisters it and comes back through
// fini_step_done. Asking for the first one again each time means that no position has to survive
// an unregistration. bdev_nvme_forget_all waits until no bdev from the configuration is left.
void fini_next(fini_run *run)
{
    struct spdk_bdev *bdev = bdev_first_from_config();
    if (bdev == nullptr) {
        bdev_nvme_forget_all();
        // Copied out so that run is gone before the callback, which may be null here, unlike those
        // of the init functions.
        spdk_subsystem_fini_fn cb = run->cb;
        void *cb_arg = run->cb_arg;
        delete run;
        if (cb != nullptr) {
            cb(cb_arg);
        }
        return;
    }
    bdev_unregister(bdev, fini_step_done, run);
}

struct init_done_ctx {
    spdk_subsystem_init_fn cb;
    void *cb_arg;
};

void init_done_msg(void *arg)
{
    auto *ctx = static_cast<init_done_ctx *>(arg);
    init_done_ctx copy = *ctx;
    delete ctx;
    copy.cb(0, copy.cb_arg);
}

} // namespace

// An error found before the work is queued reaches cb_fn inside this call; other results come
// later from the queued run. The caller must be ready for the callback before this function
// returns.
void spdk_subsystem_init_from_json_config(const char *json_config_file, const char *rpc_addr,
                                          spdk_subsystem_init_fn cb_fn, void *cb_arg,
                                          bool stop_on_error)
{
    (void)rpc_addr;
    int rc;
    try {
        rc = start_run(json_config_file, cb_fn, cb_arg, stop_on_error);
    } catch (const std::bad_alloc &) {
        SPDK_ERRLOG("configuration: out of memory\n");
        rc = -ENOMEM;
    }
    if (rc != 0) {
        cb_fn(rc, cb_arg);
    }
}

// There is nothing to set up, so the result is 0 in each case. The callback normally comes from a
// message, after the caller has returned to its thread; without an SPDK thread, without memory or
// when the send fails, it is made at once instead.
void spdk_subsystem_init(spdk_subsystem_init_fn cb_fn, void *cb_arg)
{
    struct spdk_thread *thread = spdk_get_thread();
    auto *ctx = new (std::nothrow) init_done_ctx{cb_fn, cb_arg};
    if (thread == nullptr || ctx == nullptr ||
        spdk_thread_send_msg(thread, init_done_msg, ctx) != 0) {
        delete ctx;
        cb_fn(0, cb_arg);
    }
}

void spdk_subsystem_fini(spdk_subsystem_fini_fn cb_fn, void *cb_arg)
{
    auto *run = new (std::nothrow) fini_run{cb_fn, cb_arg};
    if (run == nullptr) {
        SPDK_ERRLOG("subsystem fini: out of memory\n");
        if (cb_fn != nullptr) {
            cb_fn(cb_arg);
        }
        return;
    }
    fini_next(run);
}
