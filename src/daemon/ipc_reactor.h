/*
 * The socket reactor: one epoll instance on the thread that runs it, owning the listening
 * Unix-domain stream socket and every accepted connection. After every pass it drains g_cq:
 * each response is encoded onto the pending output of the connection it names, and each
 * connection's output of the drain then goes out in one send (large responses alone).
 *
 * Output that the socket does not take at once stays queued on its connection, in order, and
 * goes out when the socket reports it writable: the loop never waits on one connection, and a
 * response is never cut short by a slow reader.
 *
 * Everything here runs on the reactor's thread; no operation may be called from another
 * thread. Other threads reach the reactor only through g_cq.
 */
#ifndef TARN_DAEMON_IPC_REACTOR_H
#define TARN_DAEMON_IPC_REACTOR_H

#include <stddef.h>
#include <stdint.h>

#include "proto/ipc_proto.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * What one connection may make the daemon hold: the output queued on it plus the bytes of the
 * answers it awaits (announced with tarn_conn_hold_bytes), and the number of answers it
 * awaits. Past either bound the owner stops reading it (tarn_conn_pause_input); the reactor
 * calls on_read again by itself once both are back to half their bound.
 */
#define TARN_CONN_BACKLOG_MAX_BYTES (64u * 1024u * 1024u)
#define TARN_CONN_BACKLOG_MAX_RESPONSES 4096u

typedef struct tarn_reactor tarn_reactor;

typedef void (*tarn_on_accept_fn)(tarn_conn *conn, void *cb_ctx);
typedef void (*tarn_on_read_fn)(tarn_conn *conn, void *cb_ctx);
typedef void (*tarn_on_write_fn)(tarn_conn *conn, void *cb_ctx);
typedef void (*tarn_on_close_fn)(tarn_conn *conn, void *cb_ctx);

typedef struct tarn_reactor_opts {
    const char *socket_path;     /* read only while the reactor is created */
    int32_t backlog;             /* listen backlog */
    int32_t max_events;          /* events taken per wait: 1..64, any other value 64 */
    tarn_on_accept_fn on_accept; /* any callback may be null */
    tarn_on_read_fn on_read;
    tarn_on_write_fn on_write;
    tarn_on_close_fn on_close;
    void *cb_ctx; /* second argument of every callback */
} tarn_reactor_opts;

/*
 * One accepted connection. The record lives from its accept until it is closed and no
 * response announced with tarn_conn_hold is still on its way (see tarn_conn_hold); after
 * tarn_conn_close the caller must not touch it again.
 */
struct tarn_conn {
    int32_t fd;         /* non-blocking socket; -1 once closed */
    int32_t want_write; /* 1 while write interest is registered */
    void *user_ctx;     /* the callbacks' owner's slot; never read or freed here */
    tarn_reactor *reactor;
    /* Private to the reactor. */
    int32_t closed;                /* 1 from tarn_conn_close on */
    uint64_t responses_in_flight;  /* announced by tarn_conn_hold, not yet drained */
    uint64_t awaited_bytes;        /* announced by tarn_conn_hold_bytes, not yet drained */
    struct tarn_conn *prev, *next; /* in the reactor's open or closed list */
    /* Encoded responses not yet sent, in queue order: bytes [out_head_bytes, out_len_bytes)
     * of out_buf (malloc'd; kept while small, freed at tarn_conn_close). */
    uint8_t *out_buf;
    size_t out_head_bytes;
    size_t out_len_bytes;
    size_t out_cap_bytes;
    int32_t out_blocked;          /* 1 while queued output waits for EPOLLOUT */
    int32_t out_registered;       /* 1 while EPOLLOUT is in the epoll registration */
    int32_t in_batch;             /* 1 while on the drain's list of connections with output */
    struct tarn_conn *batch_next; /* that list */
    int32_t input_paused;         /* 1 from tarn_conn_pause_input until on_read is resumed */
    int32_t close_when_drained;   /* 1 from tarn_conn_close_when_drained on */
};

struct tarn_reactor {
    int32_t epfd;      /* -1 when epoll_create1 failed */
    int32_t listen_fd; /* -1 when the socket set-up failed */
    int32_t running;   /* 1 while the loop is to continue */
    tarn_reactor_opts opts;
    /* Private. */
    tarn_conn *open_conns;      /* accepted and not yet closed */
    tarn_conn *closed_conns;    /* closed, waiting until no response can name them */
    int32_t counting_responses; /* 1 once tarn_conn_hold has been called at all */
    int32_t reap_wanted;        /* a closed record may have become freeable */
    uint32_t watched_conns;     /* open connections paused or closing when drained */
};

/* The reactor with its epoll instance and listening socket (mode 0666, close-on-exec,
 * non-blocking) on opts->socket_path; null only when its record cannot be allocated. A
 * failed set-up leaves epfd or listen_fd at -1 and the loop then serves no one. */
tarn_reactor *tarn_reactor_create(const tarn_reactor_opts *opts);

/* Runs the loop until running is 0 after a pass; returns 0. */
int tarn_reactor_run(tarn_reactor *r);

/* Ends the loop after the current pass (a plain store). */
void tarn_reactor_stop(tarn_reactor *r);

/* Closes listen_fd and epfd and frees the reactor and the records of closed connections.
 * Open connections are neither closed nor freed; the socket file stays in place. */
void tarn_reactor_destroy(tarn_reactor *r);

int tarn_conn_get_fd(tarn_conn *conn);
void tarn_conn_set_ctx(tarn_conn *conn, void *ctx);
void *tarn_conn_get_ctx(tarn_conn *conn);

/* Register or drop the owner's write interest (EPOLLOUT, reported to on_write); repeated
 * calls change nothing. The reactor's own wait for queued output is separate. */
void tarn_conn_enable_write(tarn_conn *conn);
void tarn_conn_disable_write(tarn_conn *conn);

/* Calls on_close, removes the descriptor from epoll, closes it. The record is freed later,
 * once the current pass is over and no announced response can still name it. */
void tarn_conn_close(tarn_conn *conn);

/*
 * Announces that one response naming conn will come back through g_cq (call it once per
 * request handed on with this conn). Such a connection's record outlives its close until
 * that response has been drained, so the response is recognised as belonging to a closed
 * connection and freed unsent, never sent to a newer connection that reuses the descriptor
 * or the address. Until the first call the reactor cannot tell a connection with nothing in
 * flight from an owner that does not announce, and keeps every closed record until
 * tarn_reactor_destroy.
 */
void tarn_conn_hold(tarn_conn *conn);

/* tarn_conn_hold for a response expected to carry up to `bytes` bytes of data (a read): they
 * count against the connection's backlog until a successful read response names the
 * connection, or until no response is awaited any more. */
void tarn_conn_hold_bytes(tarn_conn *conn, uint64_t bytes);

/* 1 when conn's queued output and awaited answers have reached a backlog bound. */
int tarn_conn_backlogged(const tarn_conn *conn);

/* The owner stops reading conn because it is backlogged; the reactor calls on_read for it
 * again once the backlog is back to half its bounds (and no EPOLLIN reaches on_read before). */
void tarn_conn_pause_input(tarn_conn *conn);

/* The peer sent everything it will send: conn is closed once every awaited answer has been
 * drained and all its queued output sent (at once when nothing is pending). */
void tarn_conn_close_when_drained(tarn_conn *conn);

/* 1 when a listener accepts connections at `path` (another process serving it); 0 for no
 * file, a file of another kind or a socket file that no one serves. */
int tarn_socket_path_served(const char *path);

#ifdef __cplusplus
}
#endif

#endif /* TARN_DAEMON_IPC_REACTOR_H */
