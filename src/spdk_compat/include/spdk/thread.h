/* Lightweight threads, message passing, pollers and per-thread I/O channels. */
#ifndef SPDK_THREAD_H
#define SPDK_THREAD_H

#include "spdk/stdinc.h"

#ifdef __cplusplus
extern "C" {
#endif

struct spdk_thread;
struct spdk_poller;
struct spdk_io_channel;
struct spdk_io_channel_iter;
struct spdk_cpuset;

#define SPDK_POLLER_IDLE 0
#define SPDK_POLLER_BUSY 1

typedef int (*spdk_new_thread_fn)(struct spdk_thread *thread);
typedef void (*spdk_msg_fn)(void *ctx);
typedef int (*spdk_poller_fn)(void *ctx);
typedef int (*spdk_io_channel_create_cb)(void *io_device, void *ctx_buf);
typedef void (*spdk_io_channel_destroy_cb)(void *io_device, void *ctx_buf);
typedef void (*spdk_io_device_unregister_cb)(void *io_device);
typedef void (*spdk_channel_msg)(struct spdk_io_channel_iter *i);
typedef void (*spdk_channel_for_each_cpl)(struct spdk_io_channel_iter *i, int status);

int spdk_thread_lib_init(spdk_new_thread_fn new_thread_fn, size_t ctx_sz);
void spdk_thread_lib_fini(void);

/* The first thread created is the application thread. cpumask may be null. */
struct spdk_thread *spdk_thread_create(const char *name, const struct spdk_cpuset *cpumask);
void spdk_set_thread(struct spdk_thread *thread);
int spdk_thread_exit(struct spdk_thread *thread);
bool spdk_thread_is_exited(struct spdk_thread *thread);
void spdk_thread_destroy(struct spdk_thread *thread);

/* Runs up to max_msgs messages (0: the default batch) and the due pollers.
 * Returns > 0 when it did work, 0 when idle. now is in ticks; 0 reads the clock. */
int spdk_thread_poll(struct spdk_thread *thread, uint32_t max_msgs, uint64_t now);

struct spdk_thread *spdk_get_thread(void);
struct spdk_thread *spdk_thread_get_app_thread(void);
const char *spdk_thread_get_name(const struct spdk_thread *thread);
uint64_t spdk_thread_get_id(const struct spdk_thread *thread);
bool spdk_thread_is_app_thread(struct spdk_thread *thread);
/* The ctx_sz bytes given to spdk_thread_lib_init, zeroed at creation; null when ctx_sz was 0. */
void *spdk_thread_get_ctx(struct spdk_thread *thread);

/* Callable from any thread. -EIO when the ring is full, -ENOMEM without memory. */
int spdk_thread_send_msg(const struct spdk_thread *thread, spdk_msg_fn fn, void *ctx);

/* Runs fn(ctx) on every thread in turn, then cpl(ctx) on the calling thread. */
void spdk_for_each_thread(spdk_msg_fn fn, void *ctx, spdk_msg_fn cpl);

/* period 0: run on every poll. Must be called on an SPDK thread. */
struct spdk_poller *spdk_poller_register(spdk_poller_fn fn, void *arg,
                                         uint64_t period_microseconds);
struct spdk_poller *spdk_poller_register_named(spdk_poller_fn fn, void *arg,
                                               uint64_t period_microseconds, const char *name);
#define SPDK_POLLER_REGISTER(fn, arg, period_microseconds)                                         \
    spdk_poller_register_named(fn, arg, period_microseconds, #fn)
/* Sets *ppoller to null. Callable from inside the poller itself; on the poller's thread only. */
void spdk_poller_unregister(struct spdk_poller **ppoller);

void spdk_io_device_register(void *io_device, spdk_io_channel_create_cb create_cb,
                             spdk_io_channel_destroy_cb destroy_cb, uint32_t ctx_size,
                             const char *name);
void spdk_io_device_unregister(void *io_device, spdk_io_device_unregister_cb unregister_cb);
struct spdk_io_channel *spdk_get_io_channel(void *io_device);
void spdk_put_io_channel(struct spdk_io_channel *ch);
void *spdk_io_channel_get_ctx(struct spdk_io_channel *ch);
struct spdk_io_channel *spdk_io_channel_from_ctx(void *ctx);
struct spdk_thread *spdk_io_channel_get_thread(struct spdk_io_channel *ch);
void *spdk_io_channel_get_io_device(struct spdk_io_channel *ch);

void spdk_for_each_channel(void *io_device, spdk_channel_msg fn, void *ctx,
                           spdk_channel_for_each_cpl cpl);
void *spdk_io_channel_iter_get_io_device(struct spdk_io_channel_iter *i);
struct spdk_io_channel *spdk_io_channel_iter_get_channel(struct spdk_io_channel_iter *i);
void *spdk_io_channel_iter_get_ctx(struct spdk_io_channel_iter *i);
void spdk_for_each_channel_continue(struct spdk_io_channel_iter *i, int status);

#ifdef __cplusplus
}
#endif

#endif /* SPDK_THREAD_H */
