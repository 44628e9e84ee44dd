/* The helper thread of a file disk's channel. Records travel through two lock-free stacks:
 * `todo`, pushed by the channel's thread and emptied whole by the helper, and `done`, pushed by
 * the helper and emptied whole by the channel's poller; each side restores the order. The
 * helper polls for a while (idle_spin) after its last call and then sleeps on a futex, which the
 * channel's thread wakes only when the helper is asleep. */
#include "file_worker.h"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <new>

struct file_worker {
    file_disk *disk;
    uint32_t block_size;
    pthread_t thread;
    std::atomic<struct spdk_bdev_io *> todo{nullptr};
    std::atomic<struct spdk_bdev_io *> done{nullptr}; /* each with its status set */
    std::atomic<uint32_t> asleep{0};                  /* futex word: 1 while the helper waits */
    std::atomic<bool> stop{false};
    uint32_t outstanding = 0; /* channel thread only */
    uint32_t zeroing = 0;     /* channel thread only: unmap and write-zeroes among them */
};

namespace
{

bool is_zeroing(const struct spdk_bdev_io *io)
{
    return io->type != SPDK_BDEV_IO_TYPE_FLUSH;
}

/* How long the helper looks for more work before it sleeps. A wake-up costs tens of
 * microseconds, as much as the call itself on a fast file system: while calls come less than
 * this apart (a metadata thread under load), none waits for one; an idle helper sleeps. */
constexpr auto idle_spin = std::chrono::microseconds(1000);

void futex_wait(std::atomic<uint32_t> *word, uint32_t expected)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT_PRIVATE, expected, nullptr,
            nullptr, 0);
}

void futex_wake(std::atomic<uint32_t> *word)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
}

void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

void push(std::atomic<struct spdk_bdev_io *> &stack, struct spdk_bdev_io *io)
{
    struct spdk_bdev_io *head = stack.load(std::memory_order_relaxed);
    do {
        io->next = head;
    } while (!stack.compare_exchange_weak(head, io, std::memory_order_seq_cst,
                                          std::memory_order_relaxed));
}

/* Takes the whole stack, oldest first. */
struct spdk_bdev_io *take_all(std::atomic<struct spdk_bdev_io *> &stack)
{
    struct spdk_bdev_io *io = stack.exchange(nullptr, std::memory_order_acquire);
    struct spdk_bdev_io *oldest_first = nullptr;
    while (io != nullptr) {
        struct spdk_bdev_io *next = io->next;
        io->next = oldest_first;
        oldest_first = io;
        io = next;
    }
    return oldest_first;
}

void wake(file_worker *w)
{
    if (w->asleep.load(std::memory_order_seq_cst) == 1 &&
        w->asleep.exchange(0, std::memory_order_seq_cst) == 1) {
        futex_wake(&w->asleep);
    }
}

bool has_work(const file_worker *w)
{
    return w->todo.load(std::memory_order_seq_cst) != nullptr ||
           w->stop.load(std::memory_order_seq_cst);
}

/* Returns once there is work or a stop: first spinning, then asleep. */
void wait_for_work(file_worker *w)
{
    auto until = std::chrono::steady_clock::now() + idle_spin;
    while (!has_work(w)) {
        if (std::chrono::steady_clock::now() > until) {
            w->asleep.store(1, std::memory_order_seq_cst);
            if (!has_work(w)) {
                futex_wait(&w->asleep, 1);
            }
            w->asleep.store(0, std::memory_order_relaxed);
            return;
        }
        cpu_relax();
    }
}

void *worker_main(void *arg)
{
    auto *w = static_cast<file_worker *>(arg);
    for (;;) {
        struct spdk_bdev_io *io = take_all(w->todo);
        if (io == nullptr) {
            if (w->stop.load(std::memory_order_acquire)) {
                return nullptr;
            }
            wait_for_work(w);
            continue;
        }
        while (io != nullptr) {
            struct spdk_bdev_io *next = io->next;
            io->status = file_disk_blocking_call(w->disk, w->block_size, io);
            push(w->done, io);
            io = next;
        }
    }
}

} // namespace

int file_worker_start(file_disk *disk, uint32_t block_size, file_worker **out)
{
    auto *w = new (std::nothrow) file_worker{};
    if (w == nullptr) {
        return -ENOMEM;
    }
    w->disk = disk;
    w->block_size = block_size;
    /* Signals stay with the process's other threads. */
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int rc = pthread_create(&w->thread, nullptr, worker_main, w);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        delete w;
        return -rc;
    }
    pthread_setname_np(w->thread, "file_helper");
    *out = w;
    return 0;
}

void file_worker_submit(file_worker *w, struct spdk_bdev_io *io)
{
    w->outstanding++;
    w->zeroing += is_zeroing(io) ? 1 : 0;
    push(w->todo, io);
    wake(w);
}

uint32_t file_worker_zeroing(const file_worker *w)
{
    return w->zeroing;
}

int file_worker_reap(file_worker *w)
{
    if (w->outstanding == 0) {
        return 0;
    }
    int reaped = 0;
    struct spdk_bdev_io *io = take_all(w->done);
    while (io != nullptr) {
        struct spdk_bdev_io *next = io->next; /* the callback may reuse the record */
        w->outstanding--;
        w->zeroing -= is_zeroing(io) ? 1 : 0;
        bdev_io_finish(io, io->status);
        reaped++;
        io = next;
    }
    return reaped;
}

void file_worker_stop(file_worker *w)
{
    w->stop.store(true, std::memory_order_seq_cst);
    wake(w);
    pthread_join(w->thread, nullptr);
    delete w;
}
