// Deterministic polling of SPDK threads from the test's own thread.
//
// Tests drive every SPDK thread themselves, one poll at a time, so an operation can be stopped
// half-way and looked at without real threads or sleeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "spdk/thread.h"

namespace tarn::test
{

constexpr size_t default_max_polls = 1000000;

// One poll of `thread` from the calling thread; spdk_thread_poll's result.
int poll_thread(spdk_thread *thread, uint32_t max_msgs = 0);

// `polls` polls of `thread`; returns how many of them did work.
size_t poll_thread_times(spdk_thread *thread, size_t polls);

// Polls until a poll does no work or max_polls have run; returns the polls that did work.
size_t poll_thread_until_idle(spdk_thread *thread, size_t max_polls = default_max_polls);

// Polls until done() holds (tested before every poll); false when max_polls ran out first.
bool poll_thread_until(spdk_thread *thread, const std::function<bool()> &done,
                       size_t max_polls = default_max_polls);

// One poll of each thread in turn; returns how many of the polls did work.
size_t poll_threads_once(std::span<spdk_thread *const> threads);

// Rounds over all threads until a whole round does no work; returns the rounds that did work.
size_t poll_threads_until_idle(std::span<spdk_thread *const> threads,
                               size_t max_rounds = default_max_polls);

// Rounds over all threads until done() holds (tested before every round).
bool poll_threads_until(std::span<spdk_thread *const> threads, const std::function<bool()> &done,
                        size_t max_rounds = default_max_polls);

// Calls fn as if it ran on `thread` (spdk_get_thread() is `thread` during the call).
void run_on_thread(spdk_thread *thread, const std::function<void()> &fn);

// A set of SPDK threads for one test. The constructor initialises the thread library and
// creates `count` threads named "<prefix>_<i>" (the first is the application thread) and binds
// the calling thread to thread 0. The destructor asks every thread to exit, polls them until
// they have (bounded), destroys them and ends the thread library.
class test_threads
{
  public:
    explicit test_threads(size_t count, const char *name_prefix = "test_thread");
    ~test_threads();
    test_threads(const test_threads &) = delete;
    test_threads &operator=(const test_threads &) = delete;

    spdk_thread *operator[](size_t index) const { return threads_[index]; }
    std::span<spdk_thread *const> all() const { return threads_; }
    size_t size() const { return threads_.size(); }

    size_t poll_until_idle(size_t max_rounds = default_max_polls) const
    {
        return poll_threads_until_idle(all(), max_rounds);
    }
    bool poll_until(const std::function<bool()> &done, size_t max_rounds = default_max_polls) const
    {
        return poll_threads_until(all(), done, max_rounds);
    }
    void run_on(size_t index, const std::function<void()> &fn) const
    {
        run_on_thread(threads_[index], fn);
    }

  private:
    std::vector<spdk_thread *> threads_;
};

} // namespace tarn::test
