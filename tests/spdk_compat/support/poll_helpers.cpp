/*
 * Drives SPDK threads from the calling thread by polling them in bounded loops, so that no loop
 * here runs forever. The single-thread and the multi-thread helpers all come down to
 * poll_thread(), and a result above zero counts as work done. test_threads builds on them: it
 * starts the thread library, binds the caller to the first thread, and on destruction polls until
 * all threads have exited before it frees them.
 */
#include "poll_helpers.h"

#include <string>

namespace tarn::test
{

int poll_thread(spdk_thread *thread, uint32_t max_msgs)
{
    return spdk_thread_poll(thread, max_msgs, 0);
}

size_t poll_thread_times(spdk_thread *thread, size_t polls)
{
    size_t busy = 0;
    for (size_t i = 0; i < polls; i++) {
        if (poll_thread(thread) > 0) {
            busy++;
        }
    }
    return busy;
}

size_t poll_thread_until_idle(spdk_thread *thread, size_t max_polls)
{
    size_t busy = 0;
    while (busy < max_polls && poll_thread(thread) > 0) {
        busy++;
    }
    return busy;
}

bool poll_thread_until(spdk_thread *thread, const std::function<bool()> &done, size_t max_polls)
{
    for (size_t i = 0; i < max_polls; i++) {
        if (done()) {
            return true;
        }
        poll_thread(thread);
    }
    // The last poll may have been the one that fulfilled the condition, so it is tested once more.
    return done();
}

size_t poll_threads_once(std::span<spdk_thread *const> threads)
{
    size_t busy = 0;
    for (spdk_thread *thread : threads) {
        if (poll_thread(thread) > 0) {
            busy++;
        }
    }
    return busy;
}

size_t poll_threads_until_idle(std::span<spdk_thread *const> threads, size_t max_rounds)
{
    size_t busy_rounds = 0;
    // One busy thread keeps the rounds going for all, because its work may have sent a message to
    // a thread already polled in this round.
    while (busy_rounds < max_rounds && poll_threads_once(threads) > 0) {
        busy_rounds++;
    }
    return busy_rounds;
}

bool poll_threads_until(std::span<spdk_thread *const> threads, const std::function<bool()> &done,
                        size_t max_rounds)
{
    for (size_t i = 0; i < max_rounds; i++) {
        if (done()) {
            return true;
        }
        poll_threads_once(threads);
    }
    return done();
}

void run_on_thread(spdk_thread *thread, const std::function<void()> &fn)
{
    // The earlier binding is put back afterwards, so calls may be nested.
    spdk_thread *previous = spdk_get_thread();
    spdk_set_thread(thread);
    fn();
    spdk_set_thread(previous);
}

test_threads::test_threads(size_t count, const char *name_prefix)
{
    spdk_thread_lib_init(nullptr, 0);
    for (size_t i = 0; i < count; i++) {
        std::string name = std::string(name_prefix) + "_" + std::to_string(i);
        spdk_thread *thread = spdk_thread_create(name.c_str(), nullptr);
        // A failed creation is skipped, so size() can be smaller than `count` and later threads
        // move down one index.
        if (thread != nullptr) {
            threads_.push_back(thread);
        }
    }
    if (!threads_.empty()) {
        spdk_set_thread(threads_[0]);
    }
}

test_threads::~test_threads()
{
    for (spdk_thread *thread : threads_) {
        spdk_thread_exit(thread);
    }
    // Exiting takes polls, and one thread may need another to run first, so all are polled
    // together.
    poll_threads_until(all(), [this] {
        for (spdk_thread *thread : threads_) {
            if (!spdk_thread_is_exited(thread)) {
                return false;
            }
        }
        return true;
    });
    for (spdk_thread *thread : threads_) {
        spdk_thread_destroy(thread);
    }
    spdk_set_thread(nullptr);
    spdk_thread_lib_fini();
}

} // namespace tarn::test
