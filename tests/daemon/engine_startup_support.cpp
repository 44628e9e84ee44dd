/*
 * Runs each engine start in a forked child whose outcome comes back through files, and turns
 * asynchronous blobstore calls into blocking ones. A blobstore helper fills an md_call on its own
 * stack, and md_exec sends it to the metadata thread, where the stored function issues the call.
 * The completion callback records the results and sets done last, which releases the polling
 * caller. The record has to outlive the completion, and it does because md_exec returns only after
 * done is set or after a send that failed.
 */
#include "engine_startup_support.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon/spdk_engine.h"
#include "spdk/thread.h"

engine_test_dir::engine_test_dir() : scratch_dir("tarn-engine")
{
    if (dir.empty()) {
        throw std::runtime_error("mkdtemp failed");
    }
}

child_result run_in_child(const std::function<std::string()> &body)
{
    engine_test_dir scratch;
    const std::string log_path = scratch.path("stderr");
    const std::string report_path = scratch.path("report");
    // Without this flush, text still buffered in stdio would be copied by fork and written a
    // second time when the child flushes.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(log_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        dup2(fd, STDERR_FILENO);
        close(fd);
        const std::string report = body();
        write_text_file(report_path, report);
        fflush(nullptr);
        // _exit skips destructors and exit handlers, so the child does not run the destructor of
        // scratch while the parent still needs the files. It also skips the stdio flush, hence the
        // explicit one above.
        _exit(0);
    }
    child_result result;
    int status = 0;
    // A failed fork or a child killed by a signal leaves exit_code at -1.
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    }
    result.report = read_text_file(report_path);
    result.log = read_text_file(log_path);
    return result;
}

size_t count_occurrences(const std::string &haystack, const std::string &needle)
{
    size_t count = 0;
    // Matches do not overlap: "aa" in "aaaa" is found at 0 and 2, giving 2. The needle must not be
    // empty, or the search would never advance.
    for (size_t pos = haystack.find(needle); pos != std::string::npos;
         pos = haystack.find(needle, pos + needle.size())) {
        count++;
    }
    return count;
}

namespace
{

/* One blobstore call issued on the metadata thread; its completion fills the record. */
struct md_call {
    std::function<void(md_call *)> issue;
    std::atomic<bool> done{false};
    int rc = 0;
    spdk_blob_id id = 0;
    struct spdk_blob *blob = nullptr;
};

void md_call_msg(void *arg)
{
    auto *call = static_cast<md_call *>(arg);
    call->issue(call);
}

void op_done(void *arg, int bserrno)
{
    auto *call = static_cast<md_call *>(arg);
    call->rc = bserrno;
    // Stored last, because the caller may return and destroy the record as soon as it sees done;
    // nothing may touch call after this.
    call->done.store(true);
}

void id_done(void *arg, spdk_blob_id id, int bserrno)
{
    static_cast<md_call *>(arg)->id = id;
    op_done(arg, bserrno);
}

void blob_done(void *arg, struct spdk_blob *blob, int bserrno)
{
    static_cast<md_call *>(arg)->blob = blob;
    op_done(arg, bserrno);
}

int md_exec(md_call &call)
{
    const int rc = spdk_thread_send_msg(get_md_thread()->thread, md_call_msg, &call);
    // A message that was not sent never completes, so waiting for it would hang.
    if (rc != 0) {
        return rc;
    }
    // Must not run on the metadata thread itself, which would then wait for a completion only it
    // can deliver. There is no time limit.
    while (!call.done.load()) {
        usleep(100);
    }
    return call.rc;
}

/* The metadata thread's own channel for unit I/O in tests, made on first use. */
struct spdk_io_channel *g_md_channel;

} // namespace

int md_create_blob(uint64_t clusters, spdk_blob_id *id_out)
{
    md_call call;
    call.issue = [clusters](md_call *c) {
        struct spdk_blob_opts opts;
        spdk_blob_opts_init(&opts, sizeof(opts));
        opts.num_clusters = clusters;
        spdk_bs_create_blob_ext(g_engine.bs, &opts, id_done, c);
    };
    const int rc = md_exec(call);
    *id_out = call.id;
    return rc;
}

int md_open_blob(spdk_blob_id id, struct spdk_blob **blob_out)
{
    md_call call;
    call.issue = [id](md_call *c) { spdk_bs_open_blob(g_engine.bs, id, blob_done, c); };
    const int rc = md_exec(call);
    *blob_out = call.blob;
    return rc;
}

int md_close_blob(struct spdk_blob *blob)
{
    md_call call;
    call.issue = [blob](md_call *c) { spdk_blob_close(blob, op_done, c); };
    return md_exec(call);
}

int md_sync_blob(struct spdk_blob *blob)
{
    md_call call;
    call.issue = [blob](md_call *c) { spdk_blob_sync_md(blob, op_done, c); };
    return md_exec(call);
}

static int md_unit_io(bool write, struct spdk_blob *blob, void *buf, uint64_t unit_offset,
                      uint64_t unit_count)
{
    md_call call;
    call.issue = [=](md_call *c) {
        // Created inside the message because an SPDK channel belongs to the thread that obtains
        // it.
        if (g_md_channel == nullptr) {
            g_md_channel = spdk_bs_alloc_io_channel(g_engine.bs);
        }
        if (g_md_channel == nullptr) {
            // Completes the call by hand, since no blobstore callback will come to end the wait in
            // md_exec.
            op_done(c, -ENOMEM);
        } else if (write) {
            spdk_blob_io_write(blob, g_md_channel, buf, unit_offset, unit_count, op_done, c);
        } else {
            spdk_blob_io_read(blob, g_md_channel, buf, unit_offset, unit_count, op_done, c);
        }
    };
    return md_exec(call);
}

int md_write_units(struct spdk_blob *blob, void *buf, uint64_t unit_offset, uint64_t unit_count)
{
    return md_unit_io(true, blob, buf, unit_offset, unit_count);
}

int md_read_units(struct spdk_blob *blob, void *buf, uint64_t unit_offset, uint64_t unit_count)
{
    return md_unit_io(false, blob, buf, unit_offset, unit_count);
}
