/* A pthread mutex the thread-safety analysis knows as a lock. A plain aggregate: it lives in
 * calloc'd records and static arrays, is set up with init() or TARN_MUTEX_INITIALIZER and torn
 * down with destroy(). */
#ifndef TARN_COMMON_TARN_MUTEX_H
#define TARN_COMMON_TARN_MUTEX_H

#include <pthread.h>

#include "common/thread_annotations.h"

struct CAPABILITY("mutex") tarn_mutex {
    pthread_mutex_t m;

    void init() { pthread_mutex_init(&m, nullptr); }
    void destroy() { pthread_mutex_destroy(&m); }
    void lock() ACQUIRE() { pthread_mutex_lock(&m); }
    void unlock() RELEASE() { pthread_mutex_unlock(&m); }
};

#define TARN_MUTEX_INITIALIZER {PTHREAD_MUTEX_INITIALIZER}

/* Holds `mu` from construction to the end of the scope. */
class SCOPED_CAPABILITY tarn_mutex_lock
{
  public:
    explicit tarn_mutex_lock(tarn_mutex &mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~tarn_mutex_lock() RELEASE() { mu_.unlock(); }
    tarn_mutex_lock(const tarn_mutex_lock &) = delete;
    tarn_mutex_lock &operator=(const tarn_mutex_lock &) = delete;

  private:
    tarn_mutex &mu_;
};

#endif /* TARN_COMMON_TARN_MUTEX_H */
