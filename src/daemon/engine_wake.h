/* Pacing of the pool's threads: a count of the requests the engine holds (the threads poll
 * without pause while there are any) and the sleep between polls that engine_send_msg ends. */
#ifndef TARN_DAEMON_ENGINE_WAKE_H
#define TARN_DAEMON_ENGINE_WAKE_H

#include <cstdint>
#include <sys/types.h>

struct tarn_io_thread;

/* Counts a request handed to the engine; main thread only (dispatch). */
void engine_request_started();

/* Counts a request the engine is done with (it is being freed); any thread. */
void engine_request_finished();

/* True while some request counted as started is not finished yet. */
bool engine_requests_in_flight();

/* engine_now_us() of the latest engine_request_finished(); 0 before the first. */
uint64_t engine_last_finish_us();

/* Microseconds between the starts of the last two requests; large before the second. */
uint64_t engine_request_gap_us();

/* The monotonic clock in microseconds. */
uint64_t engine_now_us();

/* On the slot's own thread: sleeps up to max_us, or until engine_send_msg sends to the slot.
 * Polls once more after announcing the sleep, so that a message sent just before is not left
 * waiting; returns that poll's result (the thread did not sleep when it is above 0). */
int engine_sleep_between_polls(struct tarn_io_thread *slot, useconds_t max_us);

#endif /* TARN_DAEMON_ENGINE_WAKE_H */
