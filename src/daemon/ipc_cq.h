/*
 * The completion queue: a mutex-guarded FIFO of finished responses, pushed by any thread (the
 * main thread and the engine's SPDK threads) and popped only by the reactor's thread after
 * every pass of its loop. There is no wake-up: the consumer polls.
 */
#ifndef TARN_DAEMON_IPC_CQ_H
#define TARN_DAEMON_IPC_CQ_H

#include <stddef.h>

#include "common/tarn_mutex.h"
#include "proto/ipc_proto.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Entries kept inside the queue record for pushes whose own entry cannot be allocated. */
#define CQ_RESERVE_ENTRIES 64

/* One queued response. The queue holds the pointer and never copies the record. */
typedef struct cq_item {
    tarn_resp *resp;
    struct cq_item *next; /* towards the tail; null in the last entry */
    int embedded;         /* 1: part of the response's own allocation (CQ_AllocResp) */
} cq_item;

typedef struct cq {
    /* Default attributes; guards head, tail, every entry's next link and reserve_free. */
    tarn_mutex lock;
    cq_item *head GUARDED_BY(lock); /* oldest entry, null when empty */
    cq_item *tail GUARDED_BY(lock); /* newest entry, null when empty */
    /* Fallback entries for a push that cannot allocate (see CQ_Push). Unused ones are linked
     * through next from reserve_free; in-use ones sit in the queue like any other entry. */
    cq_item *reserve_free GUARDED_BY(lock);
    cq_item reserve[CQ_RESERVE_ENTRIES];
} cq;

/* The process's one queue, created by main before the engine starts. */
extern cq *g_cq;

/* A new empty queue; null when its record cannot be allocated. */
cq *CQ_Create(void);

/*
 * Appends resp at the tail; the queue owns it until it is popped, and the caller must not
 * touch it afterwards. Never loses the response: when no entry can be allocated the push
 * takes one of the queue's reserve entries, and when those are all in use it prints an
 * ERROR line and retries every millisecond until memory or a reserve entry frees up (the
 * consumer returns reserve entries as it pops them). That wait ends only through another
 * thread, so the consumer's own thread must queue with CQ_AllocResp and CQ_PushResp.
 */
void CQ_Push(cq *q, tarn_resp *resp);

/*
 * A zeroed response allocated together with its queue entry, freed with free() like any
 * other response; null when it cannot be allocated. CQ_PushResp queues it without any further
 * allocation, so its push can neither fail nor wait.
 */
tarn_resp *CQ_AllocResp(void);

/* Appends a response made by CQ_AllocResp, using its own entry. */
void CQ_PushResp(cq *q, tarn_resp *resp);

/* Removes and returns the oldest response, or null when the queue is empty. Never waits. */
tarn_resp *CQ_Pop(cq *q);

/* Frees every queued response with its data, the entries, the mutex and the queue. Only
 * when no other thread can push or pop. */
void CQ_Destroy(cq *q);

/* Allocation of queue entries; tests replace it to inject allocation failures. */
extern void *(*g_cq_entry_alloc)(size_t size);

#ifdef __cplusplus
}
#endif

#endif /* TARN_DAEMON_IPC_CQ_H */
