/*
 * Allocates and frees the record behind w->session together with its write buffer, and sizes the
 * pieces in which setup fills the span.
 */
#include "session_common.h"

#include <cerrno>
#include <cstdlib>

namespace
{

session_common *common_of(const worker *w)
{
    return static_cast<session_common *>(w->session);
}

} // namespace

int session_common_attach(worker *w, size_t record_bytes)
{
    auto *s = static_cast<session_common *>(calloc(1, record_bytes));
    if (s == nullptr)
        return -ENOMEM;
    uint64_t scratch =
        w->opts->size_bytes > prefill_chunk_bytes ? w->opts->size_bytes : prefill_chunk_bytes;
    s->write_scratch = static_cast<uint8_t *>(malloc(scratch));
    if (s->write_scratch == nullptr) {
        free(s);
        return -ENOMEM;
    }
    w->session = s;
    return 0;
}

int session_common_inflight(const worker *w)
{
    return common_of(w)->inflight;
}

void session_common_destroy(worker *w)
{
    session_common *s = common_of(w);
    if (s == nullptr)
        return;
    free(s->write_scratch);
    free(s);
    w->session = nullptr;
}

uint64_t prefill_chunk_len(const worker *w, uint64_t off_bytes)
{
    // off_bytes must not lie beyond the span, or the unsigned subtraction wraps. A span of 2.5 MiB
    // gives chunks of 1 MiB, 1 MiB and 512 KiB.
    const uint64_t left = w->opts->span_bytes - off_bytes;
    return left < prefill_chunk_bytes ? left : prefill_chunk_bytes;
}
