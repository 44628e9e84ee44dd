// Leveled log: stderr at the print level, syslog (or the caller's function) at the log level.
//
// A stderr line reads "[YYYY-MM-DD HH:MM:SS.uuuuuu] file:line:func: *LEVEL*: message". Each line
// is formatted whole into one buffer and written under a lock, so lines of different threads
// never interleave.
#include "spdk/log.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/time.h>
#include <syslog.h>

namespace
{

// Before any level is set, only errors are reported.
std::atomic<int> g_log_level{SPDK_LOG_ERROR};
// Independent of g_log_level: stderr can stay at errors while the opened log takes debug lines, or
// the reverse.
std::atomic<int> g_print_level{SPDK_LOG_ERROR};

// Set by spdk_log_open, cleared by spdk_log_close; guarded by g_open_mu for changes.
std::mutex g_open_mu;
// Atomic so that spdk_vlog can read it without taking g_open_mu on each message.
std::atomic<bool> g_log_opened{false};
std::atomic<logfunc *> g_external_logf{nullptr};

// Serialises writes to stderr.
std::mutex g_stderr_mu;

// Registered components; guarded by g_flags_mu.
std::mutex g_flags_mu;
// Head of a list linked through the flags themselves. It is constant-initialised, so component
// constructors can add to it before main.
spdk_log_flag *g_flags = nullptr;

// Used for both the formatted message and the finished line; longer ones go to the heap.
constexpr size_t line_buf_bytes = 4096;

const char *level_name(int level)
{
    switch (level) {
    case SPDK_LOG_ERROR:
        return "ERROR";
    case SPDK_LOG_WARN:
        return "WARNING";
    case SPDK_LOG_NOTICE:
        return "NOTICE";
    case SPDK_LOG_INFO:
        return "INFO";
    case SPDK_LOG_DEBUG:
        return "DEBUG";
    default:
        return "";
    }
}

int syslog_priority(int level)
{
    switch (level) {
    case SPDK_LOG_ERROR:
        return LOG_ERR;
    case SPDK_LOG_WARN:
        return LOG_WARNING;
    case SPDK_LOG_NOTICE:
        return LOG_NOTICE;
    case SPDK_LOG_INFO:
        return LOG_INFO;
    default:
        return LOG_DEBUG;
    }
}

// A path without a slash is returned whole. The result points into path and owns nothing.
const char *base_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// "[YYYY-MM-DD HH:MM:SS.uuuuuu] " in local time; returns its length.
size_t format_timestamp(char *buf, size_t size)
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    tm local;
    localtime_r(&tv.tv_sec, &local);
    char when[32];
    strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &local);
    int n = snprintf(buf, size, "[%s.%06ld] ", when, static_cast<long>(tv.tv_usec));
    return n > 0 ? static_cast<size_t>(n) : 0;
}

// Formats the message; returns a heap buffer when it does not fit `stack`, else `stack`.
// *len receives the message length. On allocation failure the message is cut to fit.
char *format_message(char *stack, size_t stack_size, size_t *len, const char *format, va_list ap)
{
    va_list copy;
    // The first vsnprintf uses up the list it is given, so it works on a copy and leaves ap intact
    // for the second pass into the heap buffer.
    va_copy(copy, ap);
    int n = vsnprintf(stack, stack_size, format, copy);
    va_end(copy);
    if (n < 0) {
        stack[0] = '\0';
        *len = 0;
        return stack;
    }
    // n leaves out the terminator, so the test is strict: with 4096 bytes, a message of 4095 fits
    // and one of 4096 does not.
    if (static_cast<size_t>(n) < stack_size) {
        *len = static_cast<size_t>(n);
        return stack;
    }
    auto *heap = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
    // The first pass already left a terminated text of stack_size - 1 characters in the stack
    // buffer, so that is what gets logged.
    if (heap == nullptr) {
        *len = stack_size - 1;
        return stack;
    }
    vsnprintf(heap, static_cast<size_t>(n) + 1, format, ap);
    *len = static_cast<size_t>(n);
    return heap;
}

// Holds the lock over the whole loop, because write may accept only part of the line and another
// thread could otherwise slip in between the parts.
void write_all(int fd, const char *buf, size_t len)
{
    std::lock_guard lock(g_stderr_mu);
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0) {
            // A signal interrupted the write before it took anything, so the same bytes are tried
            // again. On other errors the rest of the line is dropped.
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        buf += n;
        len -= static_cast<size_t>(n);
    }
}

// One stderr line: prefix, message, and a line feed when the message has none.
void print_line(int level, const char *file, int line, const char *func, const char *msg,
                size_t msg_len)
{
    char prefix[512];
    size_t prefix_len = format_timestamp(prefix, sizeof(prefix));
    if (file != nullptr) {
        int n = snprintf(prefix + prefix_len, sizeof(prefix) - prefix_len,
                         "%s:%d:%s: *%s*: ", base_name(file), line, func != nullptr ? func : "",
                         level_name(level));
        if (n > 0) {
            prefix_len += static_cast<size_t>(n);
        }
        // snprintf returns the length it wanted, not what it stored. A 600-byte prefix is thus cut
        // to 511, the characters really in the buffer, and memcpy stays within it.
        if (prefix_len >= sizeof(prefix)) {
            prefix_len = sizeof(prefix) - 1;
        }
    }
    // The empty case is tested first, since msg[msg_len - 1] would otherwise read before the
    // buffer.
    bool add_newline = msg_len == 0 || msg[msg_len - 1] != '\n';
    size_t total = prefix_len + msg_len + (add_newline ? 1 : 0);
    char stack[line_buf_bytes];
    // total has no room for a terminator, as the line is written by length and not as a string.
    char *out = total <= sizeof(stack) ? stack : static_cast<char *>(malloc(total));
    if (out == nullptr) {
        // Without memory the line is still written whole, cut to the stack buffer.
        out = stack;
        // Leaves one byte for the line feed: with a prefix of 80, the message is cut to 4096 - 80
        // - 1 = 4015, and 80 + 4015 + 1 fills the buffer exactly.
        msg_len = sizeof(stack) - prefix_len - 1;
        add_newline = true;
        total = sizeof(stack);
    }
    memcpy(out, prefix, prefix_len);
    memcpy(out + prefix_len, msg, msg_len);
    if (add_newline) {
        out[total - 1] = '\n';
    }
    write_all(STDERR_FILENO, out, total);
    if (out != stack) {
        free(out);
    }
}

void syslog_line(int level, const char *file, int line, const char *func, const char *msg)
{
    if (file != nullptr) {
        // The message is passed as an argument for %s and not as the format, so percent signs in
        // it are printed literally.
        syslog(syslog_priority(level), "%s:%d:%s: *%s*: %s", base_name(file), line,
               func != nullptr ? func : "", level_name(level), msg);
    } else {
        syslog(syslog_priority(level), "%s", msg);
    }
}

} // namespace

extern "C" {

void spdk_log_open(logfunc *logf)
{
    std::lock_guard lock(g_open_mu);
    if (logf != nullptr) {
        // Stored before g_log_opened is set, so a thread that sees the log open also sees the
        // function and does not send the line to syslog.
        g_external_logf.store(logf, std::memory_order_release);
    } else {
        // openlog may keep the pointer to the ident rather than copy it; a string literal stays
        // valid for good.
        openlog("spdk", LOG_PID, LOG_LOCAL7);
    }
    g_log_opened.store(true, std::memory_order_release);
}

void spdk_log_close(void)
{
    std::lock_guard lock(g_open_mu);
    if (!g_log_opened.load(std::memory_order_acquire)) {
        return;
    }
    // syslog is closed only if no external function was in use. A close without an open has
    // already returned above, so repeating it does nothing.
    if (g_external_logf.load(std::memory_order_acquire) == nullptr) {
        closelog();
    }
    g_external_logf.store(nullptr, std::memory_order_release);
    g_log_opened.store(false, std::memory_order_release);
}

void spdk_log_set_level(enum spdk_log_level level)
{
    // Relaxed order is enough: the level is a single value that guards no other data.
    g_log_level.store(level, std::memory_order_relaxed);
}

enum spdk_log_level spdk_log_get_level(void)
{
    return static_cast<spdk_log_level>(g_log_level.load(std::memory_order_relaxed));
}

void spdk_log_set_print_level(enum spdk_log_level level)
{
    g_print_level.store(level, std::memory_order_relaxed);
}

enum spdk_log_level spdk_log_get_print_level(void)
{
    return static_cast<spdk_log_level>(g_print_level.load(std::memory_order_relaxed));
}

void spdk_log(enum spdk_log_level level, const char *file, const int line, const char *func,
              const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    spdk_vlog(level, file, line, func, format, ap);
    va_end(ap);
}

// Decides the destinations first and formats only if one remains. ap is used up afterwards, so the
// caller may only end it.
void spdk_vlog(enum spdk_log_level level, const char *file, const int line, const char *func,
               const char *format, va_list ap)
{
    // A message level of -1 would otherwise pass every threshold, as -1 is less than or equal to
    // all of them.
    if (level == SPDK_LOG_DISABLED) {
        return;
    }
    // Lower numbers are more severe: at a print level of NOTICE (2), WARN (1) is printed and INFO
    // (3) is not.
    bool to_stderr = level <= g_print_level.load(std::memory_order_relaxed);
    bool to_log = g_log_opened.load(std::memory_order_acquire) &&
                  level <= g_log_level.load(std::memory_order_relaxed);
    if (!to_stderr && !to_log) {
        return;
    }
    logfunc *external = g_external_logf.load(std::memory_order_acquire);
    if (to_log && external != nullptr) {
        // The external function consumes the list it is given, while stderr may still need ap for
        // the same message.
        va_list copy;
        va_copy(copy, ap);
        external(level, file, line, func, format, copy);
        va_end(copy);
        // The external function takes the place of syslog, so the line is not sent to both.
        to_log = false;
    }
    if (!to_stderr && !to_log) {
        return;
    }
    char stack[line_buf_bytes];
    size_t msg_len = 0;
    char *msg = format_message(stack, sizeof(stack), &msg_len, format, ap);
    if (to_stderr) {
        print_line(level, file, line, func, msg, msg_len);
    }
    if (to_log) {
        syslog_line(level, file, line, func, msg);
    }
    if (msg != stack) {
        free(msg);
    }
}

// Adds the flag at the head without copying it or name. Nothing removes entries, so both must stay
// valid as long as the program logs.
void spdk_log_register_flag(const char *name, struct spdk_log_flag *flag)
{
    std::lock_guard lock(g_flags_mu);
    flag->name = name;
    flag->next = g_flags;
    g_flags = flag;
}

} // extern "C"

namespace
{

// Walks the whole list rather than stopping at a match, so components whose names differ only in
// case change together. Returns -EINVAL for a null or unknown name.
int set_flag(const char *name, bool enabled)
{
    if (name == nullptr) {
        return -EINVAL;
    }
    bool all = strcmp(name, "all") == 0;
    int found = -EINVAL;
    std::lock_guard lock(g_flags_mu);
    for (spdk_log_flag *flag = g_flags; flag != nullptr; flag = flag->next) {
        if (all || strcasecmp(flag->name, name) == 0) {
            flag->enabled = enabled;
            found = 0;
        }
    }
    // "all" succeeds even with no component registered. It is matched case-sensitively, unlike
    // component names.
    return all ? 0 : found;
}

} // namespace

extern "C" {

int spdk_log_set_flag(const char *flag)
{
    return set_flag(flag, true);
}

int spdk_log_clear_flag(const char *flag)
{
    return set_flag(flag, false);
}

// An unknown name gives false, the same as a component that is switched off. With names equal but
// for case, the most recently registered one answers.
bool spdk_log_get_flag(const char *flag)
{
    std::lock_guard lock(g_flags_mu);
    for (spdk_log_flag *f = g_flags; f != nullptr; f = f->next) {
        if (strcasecmp(f->name, flag) == 0) {
            return f->enabled;
        }
    }
    return false;
}

} // extern "C"
