/* Answers of the engine: every request it takes ends in exactly one response on g_cq, or, when
 * no response can be allocated, in a logged drop. Any thread may answer. */
#include <cerrno>
#include <cstdlib>

#include "daemon/engine_ops.h"
#include "daemon/engine_wake.h"
#include "daemon/ipc_cq.h"
#include "daemon/spdk_engine.h"
#include "proto/ipc_proto.h"

struct tarn_resp *engine_resp_alloc(const struct tarn_req *req, int32_t status)
{
    /* The response carries its own queue entry: pushing it never allocates, so no thread,
     * the main thread that also drains the queue included, can wait on the push. */
    struct tarn_resp *resp = CQ_AllocResp();
    if (resp == nullptr) {
        return nullptr;
    }
    resp->opcode = req->opcode;
    resp->status = status;
    resp->conn = req->conn;
    return resp;
}

void engine_req_free(struct tarn_req *req)
{
    engine_request_finished();
    free(req->data);
    free(req->add_ref_items);
    free(req);
}

void engine_resp_push(struct tarn_resp *resp)
{
    CQ_PushResp(g_cq, resp);
}

namespace
{

/* Answers `req` with `status` and no body and consumes it; without memory for the response,
 * ERROR "<who>: calloc failed, op_code=%u" at the caller's position, and nothing is queued. */
void answer_or_drop(struct tarn_req *req, int status, const char *who, const char *file, int line)
{
    struct tarn_resp *resp = engine_resp_alloc(req, status);
    if (resp == nullptr) {
        spdk_log(SPDK_LOG_ERROR, file, line, who, "%s: calloc failed, op_code=%u\n", who,
                 req->opcode);
        engine_req_free(req);
        return;
    }
    engine_answer(req, resp);
}

} // namespace

void engine_answer(struct tarn_req *req, struct tarn_resp *resp)
{
    engine_req_free(req);
    engine_resp_push(resp);
}

void engine_push_err_resp_at(struct tarn_req *req, int status, const char *file, int line)
{
    answer_or_drop(req, status, "push_err_resp", file, line);
}

void push_ok_resp(struct tarn_req *req)
{
    answer_or_drop(req, 0, "push_ok_resp", __FILE__, __LINE__);
}

int engine_answer_status(struct tarn_req *req, int status)
{
    struct tarn_resp *resp = engine_resp_alloc(req, status);
    if (resp == nullptr) {
        push_err_resp(req, -ENOMEM);
        return -ENOMEM;
    }
    engine_answer(req, resp);
    return 0;
}

int refuse_md_request(struct tarn_req *req, int status)
{
    push_err_resp(req, status);
    return status;
}
