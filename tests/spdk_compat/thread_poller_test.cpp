// Pollers: every poll, periods due and not due, unregistration from inside a pass.
#include <gtest/gtest.h>

#include "spdk/env.h"
#include "spdk/thread.h"
#include "support/poll_helpers.h"

namespace
{

using tarn::test::test_threads;

// Serves as both the poller's argument and the record of its runs, so it must outlive the
// registration. The tests keep it on the stack and unregister before it goes.
struct poller_probe {
    int runs = 0;
    int result = SPDK_POLLER_IDLE;
    spdk_poller *self = nullptr;
    spdk_poller **victim = nullptr; // unregistered by this poller when set
    // runs is at least 1 when compared, so -1 never matches and the poller stays registered.
    int unregister_after_runs = -1;
};

int probe_poller(void *arg)
{
    auto *probe = static_cast<poller_probe *>(arg);
    probe->runs++;
    if (probe->runs == probe->unregister_after_runs) {
        // Unregistering clears self but leaves the probe itself intact, so reading result
        // afterwards is still valid.
        spdk_poller_unregister(&probe->self);
    }
    if (probe->victim != nullptr) {
        // Repeated on every run while victim is set; from the second run the handle is already
        // null, and the call has to accept that.
        spdk_poller_unregister(probe->victim);
    }
    return probe->result;
}

class PollerTest : public ::testing::Test
{
  protected:
    spdk_poller *add(poller_probe *probe, uint64_t period_us)
    {
        probe->self = spdk_poller_register(probe_poller, probe, period_us);
        return probe->self;
    }
    // The caller supplies the clock, so timed tests need no sleeping.
    int poll_at(uint64_t now_ticks) { return spdk_thread_poll(threads_[0], 0, now_ticks); }
    // Multiplying before dividing keeps precision: at 1 GHz, 10000 us gives 10000000 ticks.
    static uint64_t us_to_ticks(uint64_t us) { return us * spdk_get_ticks_hz() / 1000000; }

    test_threads threads_{1};
};

TEST_F(PollerTest, PeriodZeroRunsOnEveryPoll)
{
    poller_probe probe;
    ASSERT_NE(add(&probe, 0), nullptr);
    tarn::test::poll_thread_times(threads_[0], 5);
    EXPECT_EQ(probe.runs, 5);
    spdk_poller_unregister(&probe.self);
    EXPECT_EQ(probe.self, nullptr);
}

TEST_F(PollerTest, TimedPollerRunsOnlyWhenDue)
{
    constexpr uint64_t period_us = 10000;
    uint64_t before = spdk_get_ticks();
    poller_probe probe;
    ASSERT_NE(add(&probe, period_us), nullptr);
    // The registration tick is unknown but lies between before and after. One tick short of before
    // + period is therefore surely early, and after + period is surely due.
    uint64_t after = spdk_get_ticks();

    poll_at(before + us_to_ticks(period_us) - 1);
    EXPECT_EQ(probe.runs, 0) << "not due before its first period";
    uint64_t first = after + us_to_ticks(period_us);
    poll_at(first);
    EXPECT_EQ(probe.runs, 1);
    // The period now counts from the run at first, so the exact bounds can be tested: one tick
    // less does not run, the full period does.
    poll_at(first + us_to_ticks(period_us) - 1);
    EXPECT_EQ(probe.runs, 1) << "the next run is a period after the last";
    poll_at(first + us_to_ticks(period_us));
    EXPECT_EQ(probe.runs, 2);
    spdk_poller_unregister(&probe.self);
}

TEST_F(PollerTest, BusyPollerCountsAsWork)
{
    poller_probe idle;
    poller_probe busy;
    busy.result = SPDK_POLLER_BUSY;
    ASSERT_NE(add(&idle, 0), nullptr);
    // With just the idle poller the poll reports 0 although the poller ran; adding the busy one
    // turns the result positive.
    EXPECT_EQ(tarn::test::poll_thread(threads_[0]), 0);
    ASSERT_NE(add(&busy, 0), nullptr);
    EXPECT_GT(tarn::test::poll_thread(threads_[0]), 0);
    spdk_poller_unregister(&idle.self);
    spdk_poller_unregister(&busy.self);
}

TEST_F(PollerTest, PollerUnregistersItselfInsideItsRun)
{
    poller_probe probe;
    probe.unregister_after_runs = 2;
    ASSERT_NE(add(&probe, 0), nullptr);
    tarn::test::poll_thread_times(threads_[0], 5);
    EXPECT_EQ(probe.runs, 2);
    EXPECT_EQ(probe.self, nullptr);
}

TEST_F(PollerTest, PollerUnregistersALaterOneOfTheSamePass)
{
    poller_probe first;
    poller_probe second;
    ASSERT_NE(add(&first, 0), nullptr);
    ASSERT_NE(add(&second, 0), nullptr);
    // first was registered earlier and runs earlier in the pass, so second is removed before its
    // turn even in the first poll.
    first.victim = &second.self;
    tarn::test::poll_thread_times(threads_[0], 3);
    EXPECT_EQ(first.runs, 3);
    EXPECT_EQ(second.runs, 0);
    first.victim = nullptr;
    spdk_poller_unregister(&first.self);
}

TEST_F(PollerTest, UnregisterFromAMessageStopsThePoller)
{
    poller_probe probe;
    ASSERT_NE(add(&probe, 0), nullptr);
    // This poll accounts for the single run. The message then unregisters the poller at the start
    // of the next poll, before pollers get their turn.
    tarn::test::poll_thread(threads_[0]);
    ASSERT_EQ(
        spdk_thread_send_msg(
            threads_[0],
            [](void *arg) { spdk_poller_unregister(&static_cast<poller_probe *>(arg)->self); },
            &probe),
        0);
    tarn::test::poll_thread_times(threads_[0], 3);
    EXPECT_EQ(probe.runs, 1) << "messages run before pollers in a poll";
}

// A poller that waits for something by polling its own thread, as bring-up code does.
struct nested_probe {
    poller_probe *other;
    int runs = 0;
};

int nested_poller(void *arg)
{
    auto *probe = static_cast<nested_probe *>(arg);
    probe->runs++;
    // later is removed before the nested poll, so neither that poll nor the rest of the outer pass
    // may run it.
    spdk_poller_unregister(&probe->other->self);
    // Re-entering the running poller here would recurse without end; three outer polls must give
    // exactly three runs.
    spdk_thread_poll(spdk_get_thread(), 0, 0);
    return SPDK_POLLER_BUSY;
}

TEST_F(PollerTest, PollerMayPollItsOwnThread)
{
    poller_probe later;
    nested_probe nested{&later};
    spdk_poller *outer = spdk_poller_register(nested_poller, &nested, 0);
    ASSERT_NE(add(&later, 0), nullptr);
    tarn::test::poll_thread_times(threads_[0], 3);
    EXPECT_EQ(nested.runs, 3) << "the running poller is not run again from inside itself";
    EXPECT_EQ(later.runs, 0);
    spdk_poller_unregister(&outer);
}

TEST(PollerRegisterTest, RegistrationNeedsAnSpdkThread)
{
    // With no current thread there is nothing to own the poller. The null argument is harmless
    // because probe_poller never runs.
    spdk_set_thread(nullptr);
    EXPECT_EQ(spdk_poller_register(probe_poller, nullptr, 0), nullptr);
}

} // namespace
