/* A recorder for the blobstore's completions: pass it as cb_arg with the callback that matches
 * the operation (on_op, on_bs, on_blob or on_id), then wait for `done`. Single-threaded: the
 * waiter polls the SPDK threads that complete it. */
#ifndef TARN_TESTKIT_BLOB_COMPLETION_H
#define TARN_TESTKIT_BLOB_COMPLETION_H

#include "spdk/blob.h"

struct op_result {
    bool done = false;
    int rc = 1; /* the operation's status once done */
    spdk_blob_store *bs = nullptr;
    spdk_blob *blob = nullptr;
    spdk_blob_id id = 0;
};

inline void on_op(void *arg, int rc)
{
    auto *r = static_cast<op_result *>(arg);
    r->rc = rc;
    r->done = true;
}

inline void on_bs(void *arg, spdk_blob_store *bs, int rc)
{
    static_cast<op_result *>(arg)->bs = bs;
    on_op(arg, rc);
}

inline void on_blob(void *arg, spdk_blob *blob, int rc)
{
    static_cast<op_result *>(arg)->blob = blob;
    on_op(arg, rc);
}

inline void on_id(void *arg, spdk_blob_id id, int rc)
{
    static_cast<op_result *>(arg)->id = id;
    on_op(arg, rc);
}

#endif /* TARN_TESTKIT_BLOB_COMPLETION_H */
