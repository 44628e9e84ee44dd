/* One non-blocking Unix-socket connection of a load generator worker, with a send queue and a
 * receive buffer. Sending and receiving are interleaved, never blocking on one side: a server
 * that sends its answers synchronously would otherwise deadlock against a client blocked in
 * send(). Owned and used by one thread. */
#ifndef TARN_BENCH_WIRE_CONN_H
#define TARN_BENCH_WIRE_CONN_H

#include <cstddef>
#include <cstdint>

/* A byte queue: bytes [head, tail) of data are pending. */
struct byte_queue {
    uint8_t *data;
    size_t head;
    size_t tail;
    size_t cap;
};

inline size_t byte_queue_len(const byte_queue *q)
{
    return q->tail - q->head;
}

/* Makes room for extra more bytes at the tail; 0 or -ENOMEM. */
int byte_queue_reserve(byte_queue *q, size_t extra);
void byte_queue_consume(byte_queue *q, size_t n);
void byte_queue_free(byte_queue *q);

struct wire_conn {
    int fd;
    byte_queue out;
    byte_queue in;
    bool peer_closed;
};

/* Connects to the socket at path; 0 or a negative errno (after printing why). */
int wire_conn_open(wire_conn *c, const char *path);
void wire_conn_close(wire_conn *c);

/* Sends what the send queue holds until it is empty or the socket is full. Returns the number of
 * bytes sent (0 when none could be) or a negative errno. */
long wire_conn_flush(wire_conn *c);

/* Receives what the socket holds, up to max_bytes. Returns the number of bytes received or a
 * negative errno; sets peer_closed at end of stream. */
long wire_conn_fill(wire_conn *c, size_t max_bytes);

/* Waits up to timeout_ms for the socket to become readable, or writable while the send queue is
 * not empty. */
void wire_conn_wait(wire_conn *c, int timeout_ms);

/* The same with a timeout in nanoseconds. */
void wire_conn_wait_ns(wire_conn *c, uint64_t timeout_ns);

#endif /* TARN_BENCH_WIRE_CONN_H */
