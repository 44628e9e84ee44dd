/* The storage engine's public entry: start-up and request dispatch. Main thread only. */
#ifndef TARN_DAEMON_SPDK_ENGINE_WRAPPER_H
#define TARN_DAEMON_SPDK_ENGINE_WRAPPER_H

struct tarn_req;

/* Starts SPDK's environment, log and thread library, the metadata thread (which brings the
 * blobstore up on `bdev_name` from the SPDK JSON configuration `json_file`, null for the
 * build-time default) and thread_num - 1 I/O threads (thread_num is raised to 2 when smaller).
 * Returns 0 when the engine is ready (at once when it already was); -1 when the environment,
 * the thread library or a POSIX thread cannot be started; -ENOMEM when memory or an SPDK
 * thread cannot be had; otherwise the failing thread's negative errno. After a non-zero
 * result the engine cannot serve and no request may be dispatched to it. The strings are
 * borrowed only for the call. */
int tarn_engine_init(const char *bdev_name, const char *json_file, int thread_num);

/* Takes one decoded request on the main thread (see engine_dispatch.cpp): 0 when taken on, a
 * negative errno after it was answered with that status and freed, -1 for an invalid opcode
 * (nothing answered, nothing freed). */
int dispatch_to_worker(struct tarn_req *req);

#endif /* TARN_DAEMON_SPDK_ENGINE_WRAPPER_H */
