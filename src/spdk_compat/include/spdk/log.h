/* Leveled logging to stderr and syslog. */
#ifndef SPDK_LOG_H
#define SPDK_LOG_H

#include "spdk/stdinc.h"

#ifdef __cplusplus
extern "C" {
#endif

enum spdk_log_level {
    SPDK_LOG_DISABLED = -1,
    SPDK_LOG_ERROR,
    SPDK_LOG_WARN,
    SPDK_LOG_NOTICE,
    SPDK_LOG_INFO,
    SPDK_LOG_DEBUG,
};

typedef void logfunc(int level, const char *file, const int line, const char *func,
                     const char *format, va_list args);

/* Starts logging to syslog (ident "spdk", facility LOCAL7), or to logf when given. */
void spdk_log_open(logfunc *logf);
void spdk_log_close(void);

void spdk_log_set_level(enum spdk_log_level level);
enum spdk_log_level spdk_log_get_level(void);
void spdk_log_set_print_level(enum spdk_log_level level);
enum spdk_log_level spdk_log_get_print_level(void);

void spdk_log(enum spdk_log_level level, const char *file, const int line, const char *func,
              const char *format, ...) __attribute__((__format__(__printf__, 5, 6)));
void spdk_vlog(enum spdk_log_level level, const char *file, const int line, const char *func,
               const char *format, va_list ap);

#define SPDK_ERRLOG(...) spdk_log(SPDK_LOG_ERROR, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define SPDK_WARNLOG(...) spdk_log(SPDK_LOG_WARN, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define SPDK_NOTICELOG(...) spdk_log(SPDK_LOG_NOTICE, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define SPDK_PRINTF(...) spdk_log(SPDK_LOG_NOTICE, NULL, -1, NULL, __VA_ARGS__)

#ifdef __cplusplus
}
#endif

#endif /* SPDK_LOG_H */
