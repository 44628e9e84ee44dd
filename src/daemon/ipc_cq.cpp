// The completion queue: many producers, one consumer, strict FIFO in the order pushes take
// the mutex. The mutex is held only while links change; allocation and freeing happen outside
// it, except that reserve entries are handed out and returned under it.
#include "daemon/ipc_cq.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

cq *g_cq = nullptr;
void *(*g_cq_entry_alloc)(size_t size) = malloc;

namespace
{

constexpr useconds_t push_retry_micros = 1000;

// A response of CQ_AllocResp and its entry: the response comes first, so freeing the response
// frees both.
struct resp_with_entry {
    tarn_resp resp;
    cq_item entry;
};

bool is_reserve_entry(const cq *q, const cq_item *item)
{
    return item >= &q->reserve[0] && item < &q->reserve[CQ_RESERVE_ENTRIES];
}

cq_item *take_reserve_entry(cq *q)
{
    tarn_mutex_lock held(q->lock);
    cq_item *item = q->reserve_free;
    if (item != nullptr) {
        q->reserve_free = item->next;
    }
    return item;
}

// An entry for resp: a fresh allocation, else a reserve entry, else (both exhausted) retry
// with an ERROR line until one frees up. Dropping the response would leave its request
// unanswered with no trace, so the push waits instead.
cq_item *obtain_entry(cq *q, const tarn_resp *resp)
{
    bool reported = false;
    for (;;) {
        auto *item = static_cast<cq_item *>(g_cq_entry_alloc(sizeof(cq_item)));
        if (item != nullptr) {
            return item;
        }
        item = take_reserve_entry(q);
        if (item != nullptr) {
            fprintf(stderr, "ERROR: CQ_Push: entry alloc failed, using a reserve entry op=%u\n",
                    resp->opcode);
            return item;
        }
        if (!reported) {
            fprintf(stderr,
                    "ERROR: CQ_Push: entry alloc failed and reserve exhausted, retrying op=%u\n",
                    resp->opcode);
            reported = true;
        }
        usleep(push_retry_micros);
    }
}

// Frees an entry taken off the queue, unless it lives in a reserve slot or in its response.
void release_entry(const cq *q, cq_item *item)
{
    if (!item->embedded && !is_reserve_entry(q, item)) {
        free(item);
    }
}

void link_at_tail(cq *q, cq_item *item, tarn_resp *resp)
{
    item->resp = resp;
    item->next = nullptr;
    tarn_mutex_lock held(q->lock);
    if (q->tail != nullptr) {
        q->tail->next = item;
        q->tail = item;
    } else {
        q->head = item;
        q->tail = item;
    }
}

} // namespace

cq *CQ_Create(void)
{
    auto *q = static_cast<cq *>(calloc(1, sizeof(cq)));
    if (q == nullptr) {
        return nullptr;
    }
    q->lock.init();
    for (int i = 0; i < CQ_RESERVE_ENTRIES - 1; i++) {
        q->reserve[i].next = &q->reserve[i + 1];
    }
    tarn_mutex_lock held(q->lock); /* no other thread has the queue yet */
    q->reserve_free = &q->reserve[0];
    return q;
}

void CQ_Push(cq *q, tarn_resp *resp)
{
    cq_item *item = obtain_entry(q, resp);
    item->embedded = 0;
    link_at_tail(q, item, resp);
}

tarn_resp *CQ_AllocResp(void)
{
    auto *block = static_cast<resp_with_entry *>(calloc(1, sizeof(resp_with_entry)));
    if (block == nullptr) {
        return nullptr;
    }
    block->entry.embedded = 1;
    return &block->resp;
}

void CQ_PushResp(cq *q, tarn_resp *resp)
{
    auto *block = reinterpret_cast<resp_with_entry *>(resp);
    link_at_tail(q, &block->entry, resp);
}

tarn_resp *CQ_Pop(cq *q)
{
    q->lock.lock();
    cq_item *item = q->head;
    if (item == nullptr) {
        q->lock.unlock();
        return nullptr;
    }
    q->head = item->next;
    if (q->head == nullptr) {
        q->tail = nullptr;
    }
    tarn_resp *resp = item->resp;
    const bool reserve = is_reserve_entry(q, item);
    if (reserve) {
        item->resp = nullptr;
        item->next = q->reserve_free;
        q->reserve_free = item;
    }
    q->lock.unlock();
    if (!reserve) {
        release_entry(q, item);
    }
    return resp;
}

void CQ_Destroy(cq *q)
{
    q->lock.lock(); /* no other thread uses the queue any more */
    while (q->head != nullptr) {
        cq_item *item = q->head;
        q->head = item->next;
        tarn_resp *resp = item->resp;
        release_entry(q, item); // before the response, which may hold the entry
        free(resp->data);
        free(resp);
    }
    q->tail = nullptr;
    q->lock.unlock();
    q->lock.destroy();
    free(q);
}
