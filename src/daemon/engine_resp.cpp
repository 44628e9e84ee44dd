/* Answers of the engine: every request it takes ends in exactly one response on g_cq, or, when
 * no response can be allocated, in a logged drop. Any thread may answer. */
#include <cerrno>
#include <cstdlib>

#include "daemon/engine_wake.h"
#include "daemon/ipc_cq.h"
#include "daemon/spdk_engine.h"
#include "proto/ipc_proto.h"

struct tarn_resp *engine_resp_alloc(const struct tarn_req *req, int32_t status)
{
    auto *resp = static_cast<struct tarn_resp *>(calloc(1, sizeof(struct tarn_resp)));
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
    CQ_Push(g_cq, resp);
}

void engine_push_err_resp_at(struct tarn_req *req, int status, const char *file, int line)
{
    struct tarn_resp *resp = engine_resp_alloc(req, status);
    if (resp == nullptr) {
        spdk_log(SPDK_LOG_ERROR, file, line, "push_err_resp",
                 "push_err_resp: calloc failed, op_code=%u\n", req->opcode);
        engine_req_free(req);
        return;
    }
    engine_req_free(req);
    engine_resp_push(resp);
}

void push_ok_resp(struct tarn_req *req)
{
    struct tarn_resp *resp = engine_resp_alloc(req, 0);
    if (resp == nullptr) {
        SPDK_ERRLOG("push_ok_resp: calloc failed, op_code=%u\n", req->opcode);
        engine_req_free(req);
        return;
    }
    engine_req_free(req);
    engine_resp_push(resp);
}
