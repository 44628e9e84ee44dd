// Message passing of the layer's SPDK threads, each polled by its own POSIX thread without
// sleeping (so the figures are the layer's, not a poll interval's):
// - messages per second from 1 and 3 producer threads to one SPDK thread;
// - round trips per second of a message and its reply between two SPDK threads.
#include <atomic>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "spdk/thread.h"

namespace
{

// An SPDK thread with a POSIX thread that binds itself to it and polls it until stopped.
class polled_thread
{
  public:
    explicit polled_thread(const char *name) : thread_(spdk_thread_create(name, nullptr))
    {
        poller_ = std::thread([this] {
            spdk_set_thread(thread_);
            while (!stop_.load(std::memory_order_relaxed)) {
                spdk_thread_poll(thread_, 0, 0);
            }
            while (spdk_thread_poll(thread_, 0, 0) > 0) {
            }
            spdk_thread_exit(thread_);
            while (!spdk_thread_is_exited(thread_)) {
                spdk_thread_poll(thread_, 0, 0);
            }
            spdk_set_thread(nullptr);
        });
    }
    ~polled_thread()
    {
        stop_.store(true);
        poller_.join();
        spdk_thread_destroy(thread_);
    }
    spdk_thread *get() const { return thread_; }

  private:
    spdk_thread *thread_;
    std::atomic<bool> stop_{false};
    std::thread poller_;
};

// Written only by the consumer's SPDK thread; read by the benchmark thread.
std::atomic<uint64_t> g_consumed{0};

void consume_msg(void *)
{
    g_consumed.store(g_consumed.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void produce(spdk_thread *target, uint64_t count, std::atomic<uint64_t> *full_answers)
{
    uint64_t full = 0;
    for (uint64_t i = 0; i < count; i++) {
        while (spdk_thread_send_msg(target, consume_msg, nullptr) == -EIO) {
            full++;
            std::this_thread::yield();
        }
    }
    full_answers->fetch_add(full, std::memory_order_relaxed);
}

void BM_MessagesToOneThread(benchmark::State &state)
{
    const auto producers = static_cast<int>(state.range(0));
    constexpr uint64_t batch = 300000;
    const uint64_t per_producer = batch / static_cast<uint64_t>(producers);
    spdk_thread_lib_init(nullptr, 0);
    std::atomic<uint64_t> full_answers{0};
    uint64_t sent = 0;
    {
        polled_thread consumer("bench_consumer");
        g_consumed.store(0);
        for (auto _ : state) {
            std::vector<std::thread> workers;
            for (int p = 0; p < producers; p++) {
                workers.emplace_back(produce, consumer.get(), per_producer, &full_answers);
            }
            for (auto &worker : workers) {
                worker.join();
            }
            sent += per_producer * static_cast<uint64_t>(producers);
            while (g_consumed.load(std::memory_order_acquire) < sent) {
            }
        }
    }
    spdk_thread_lib_fini();
    state.SetItemsProcessed(static_cast<int64_t>(sent));
    state.counters["ring_full_answers"] = static_cast<double>(full_answers.load());
}
BENCHMARK(BM_MessagesToOneThread)->Arg(1)->Arg(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// A ping goes from thread A to thread B, whose reply comes back to A, which sends the next.
struct ping_pong {
    spdk_thread *a;
    spdk_thread *b;
    uint64_t remaining; // touched on A only
    std::atomic<bool> done{false};
};

void pong_msg(void *arg);

void ping_msg(void *arg)
{
    auto *pp = static_cast<ping_pong *>(arg);
    spdk_thread_send_msg(pp->a, pong_msg, pp); // B answers A
}

void pong_msg(void *arg)
{
    auto *pp = static_cast<ping_pong *>(arg);
    if (--pp->remaining == 0) {
        pp->done.store(true, std::memory_order_release);
        return;
    }
    spdk_thread_send_msg(pp->b, ping_msg, pp);
}

void BM_RoundTripBetweenTwoThreads(benchmark::State &state)
{
    constexpr uint64_t round_trips = 100000;
    spdk_thread_lib_init(nullptr, 0);
    uint64_t total = 0;
    {
        polled_thread a("bench_a");
        polled_thread b("bench_b");
        for (auto _ : state) {
            ping_pong pp;
            pp.a = a.get();
            pp.b = b.get();
            pp.remaining = round_trips;
            spdk_thread_send_msg(pp.b, ping_msg, &pp);
            while (!pp.done.load(std::memory_order_acquire)) {
            }
            total += round_trips;
        }
    }
    spdk_thread_lib_fini();
    state.SetItemsProcessed(static_cast<int64_t>(total));
    // A rate of total * 1e-9, inverted, reads as nanoseconds per round trip.
    state.counters["ns_per_round_trip"] =
        benchmark::Counter(static_cast<double>(total) * 1e-9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RoundTripBetweenTwoThreads)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
