/* A recorder for the completions of the blobstore and of the subsystem start: pass it as the
 * callback's argument with the callback that matches the operation (on_op, on_bs, on_blob,
 * on_id, on_init or on_fini), then wait for `done`. Single-threaded: the waiter polls the SPDK
 * threads that complete it. */
#ifndef TARN_TESTKIT_SPDK_COMPLETION_H
#define TARN_TESTKIT_SPDK_COMPLETION_H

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

/* For spdk_subsystem_init and spdk_subsystem_init_from_json_config. */
inline void on_init(int rc, void *arg)
{
    on_op(arg, rc);
}

/* For spdk_subsystem_fini, which reports no status: rc becomes 0. */
inline void on_fini(void *arg)
{
    on_op(arg, 0);
}

#endif /* TARN_TESTKIT_SPDK_COMPLETION_H */
