// Pollers: functions an SPDK thread runs on each poll, or once per period.
//
// A thread's pollers are touched only by the POSIX thread that polls it. An unregistered poller
// is only marked; the poll frees it after its pass, so a poller may unregister itself or any
// other poller of its thread while the pass runs.
#include <algorithm>
#include <cstring>
#include <new>

#include "spdk/env.h"
#include "spdk/log.h"
#include "spdk/thread.h"
#include "thread_internal.h"

using tarn::spdk_compat::poller_state;
using tarn::spdk_compat::thread_state;

namespace
{

uint64_t period_to_ticks(uint64_t period_microseconds)
{
    const uint64_t hz = spdk_get_ticks_hz();
    return period_microseconds / 1000000 * hz + period_microseconds % 1000000 * hz / 1000000;
}

bool poller_due(const spdk_poller *poller, uint64_t now_ticks)
{
    return poller->period_ticks == 0 || now_ticks >= poller->next_run_ticks;
}

void sweep_unregistered(spdk_thread *thread)
{
    auto &pollers = thread->pollers;
    auto kept = std::remove_if(pollers.begin(), pollers.end(), [](spdk_poller *poller) {
        if (poller->state != poller_state::unregistered) {
            return false;
        }
        delete poller;
        return true;
    });
    pollers.erase(kept, pollers.end());
}

} // namespace

namespace tarn::spdk_compat
{

int thread_run_pollers(spdk_thread *thread, uint64_t now_ticks)
{
    int busy = 0;
    bool any_unregistered = false;
    // Pollers registered during the pass are appended and wait for the next poll.
    const size_t count = thread->pollers.size();
    thread->poller_pass_depth++;
    for (size_t i = 0; i < count && i < thread->pollers.size(); i++) {
        spdk_poller *poller = thread->pollers[i];
        if (poller->state == poller_state::unregistered) {
            any_unregistered = true;
            continue;
        }
        if (poller->state == poller_state::running || !poller_due(poller, now_ticks)) {
            continue;
        }
        poller->state = poller_state::running;
        int rc = poller->fn(poller->arg);
        if (poller->state == poller_state::unregistered) {
            any_unregistered = true;
            continue;
        }
        poller->state = poller_state::waiting;
        if (poller->period_ticks != 0) {
            poller->next_run_ticks = now_ticks + poller->period_ticks;
        }
        if (rc > 0) {
            busy++;
        }
    }
    thread->poller_pass_depth--;
    // Only the outermost pass frees, so no pass sees its list shrink under it.
    if (any_unregistered && thread->poller_pass_depth == 0) {
        sweep_unregistered(thread);
    }
    return busy;
}

void thread_free_pollers(spdk_thread *thread)
{
    for (spdk_poller *poller : thread->pollers) {
        delete poller;
    }
    thread->pollers.clear();
    thread->live_pollers = 0;
}

} // namespace tarn::spdk_compat

extern "C" {

struct spdk_poller *spdk_poller_register_named(spdk_poller_fn fn, void *arg,
                                               uint64_t period_microseconds, const char *name)
{
    spdk_thread *thread = spdk_get_thread();
    if (thread == nullptr) {
        SPDK_ERRLOG("poller %s registered outside an SPDK thread\n", name ? name : "");
        return nullptr;
    }
    if (thread->state.load(std::memory_order_acquire) == thread_state::exited) {
        SPDK_ERRLOG("thread %s has exited; poller %s refused\n", thread->name, name ? name : "");
        return nullptr;
    }
    auto *poller = new (std::nothrow) spdk_poller();
    if (poller == nullptr) {
        return nullptr;
    }
    try {
        thread->pollers.push_back(poller);
    } catch (const std::bad_alloc &) {
        delete poller;
        return nullptr;
    }
    poller->fn = fn;
    poller->arg = arg;
    poller->period_ticks = period_to_ticks(period_microseconds);
    poller->next_run_ticks = spdk_get_ticks() + poller->period_ticks;
    poller->state = poller_state::waiting;
    poller->thread = thread;
    snprintf(poller->name, sizeof(poller->name), "%s", name != nullptr ? name : "");
    thread->live_pollers++;
    return poller;
}

struct spdk_poller *spdk_poller_register(spdk_poller_fn fn, void *arg, uint64_t period_microseconds)
{
    return spdk_poller_register_named(fn, arg, period_microseconds, nullptr);
}

void spdk_poller_unregister(struct spdk_poller **ppoller)
{
    spdk_poller *poller = *ppoller;
    if (poller == nullptr) {
        return;
    }
    spdk_thread *thread = spdk_get_thread();
    if (thread != poller->thread) {
        SPDK_ERRLOG("poller %s of thread %s unregistered from another thread; left running\n",
                    poller->name, spdk_thread_get_name(poller->thread));
        return;
    }
    *ppoller = nullptr;
    if (poller->state == poller_state::unregistered) {
        return;
    }
    poller->state = poller_state::unregistered;
    thread->live_pollers--;
}

} // extern "C"
