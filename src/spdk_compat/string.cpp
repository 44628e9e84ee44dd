// String helpers.
#include "spdk/string.h"

#include <climits>
#include <cstring>

extern "C" {

const char *spdk_strerror(int errnum)
{
    // One buffer per thread: the text stays valid until this thread's next call.
    thread_local char buf[128];
    if (errnum < 0 && errnum != INT_MIN) {
        errnum = -errnum;
    }
    // The GNU strerror_r may return a static string instead of filling buf.
    return strerror_r(errnum, buf, sizeof(buf));
}

} // extern "C"
