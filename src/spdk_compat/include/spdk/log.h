/* Leveled logging to stderr and syslog. */
#ifndef SPDK_LOG_H
#define SPDK_LOG_H

#include "spdk/stdinc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares a leveled logger whose macros add the source location and pass everything to spdk_log.
   A message is weighed against two separate thresholds, one for printing and one for the opened
   log. INFO and DEBUG macros first test the flag of a named component, so such a line needs both
   its flag set and a level that admits it. Components register their flags through a constructor,
   which runs before main in a program linked with them. */
enum spdk_log_level {
    SPDK_LOG_DISABLED = -1,
    SPDK_LOG_ERROR,
    SPDK_LOG_WARN,
    SPDK_LOG_NOTICE,
    SPDK_LOG_INFO,
    SPDK_LOG_DEBUG,
};

/* This is a function type rather than a pointer type, which is why it is passed as logfunc *. It
   gets the unformatted message and a va_list. */
typedef void logfunc(int level, const char *file, const int line, const char *func,
                     const char *format, va_list args);

/* Starts logging to syslog (ident "spdk", facility LOCAL7), or to logf when given. */
void spdk_log_open(logfunc *logf);
void spdk_log_close(void);

void spdk_log_set_level(enum spdk_log_level level);
enum spdk_log_level spdk_log_get_level(void);
void spdk_log_set_print_level(enum spdk_log_level level);
enum spdk_log_level spdk_log_get_print_level(void);

/* The attribute lets the compiler check the arguments: the format is parameter 5 and its values
   start at parameter 6. */
void spdk_log(enum spdk_log_level level, const char *file, const int line, const char *func,
              const char *format, ...) __attribute__((__format__(__printf__, 5, 6)));
void spdk_vlog(enum spdk_log_level level, const char *file, const int line, const char *func,
               const char *format, va_list ap);

/* These macros have no component flag, so the level thresholds alone decide. */
#define SPDK_ERRLOG(...) spdk_log(SPDK_LOG_ERROR, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define SPDK_WARNLOG(...) spdk_log(SPDK_LOG_WARN, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define SPDK_NOTICELOG(...) spdk_log(SPDK_LOG_NOTICE, __FILE__, __LINE__, __func__, __VA_ARGS__)
/* Named components whose INFO and DEBUG lines are printed only when their flag is set. */
struct spdk_log_flag {
    /* The link lives inside the flag, so registering needs no allocation and can run during
       start-up. */
    struct spdk_log_flag *next;
    const char *name;
    bool enabled;
};

void spdk_log_register_flag(const char *name, struct spdk_log_flag *flag);
int spdk_log_set_flag(const char *flag);
int spdk_log_clear_flag(const char *flag);
bool spdk_log_get_flag(const char *flag);

/* Defines the flag with external linkage, so other source files can use it, and links it into the
   list from a constructor. A component may be registered once per program, or the symbol is
   defined twice. */
#define SPDK_LOG_REGISTER_COMPONENT(FLAG)                                                          \
    struct spdk_log_flag SPDK_LOG_##FLAG = {NULL, #FLAG, false};                                   \
    __attribute__((constructor)) static void spdk_log_register_##FLAG(void)                        \
    {                                                                                              \
        spdk_log_register_flag(#FLAG, &SPDK_LOG_##FLAG);                                           \
    }

/* C++ refers to the flag at global scope: a block-scope extern inside a namespace would name
 * another object. Register the component at file scope, outside any namespace. */
#ifdef __cplusplus
#define SPDK_LOG_FLAG_DECLARE_(FLAG)
#define SPDK_LOG_FLAG_(FLAG) (::SPDK_LOG_##FLAG)
#else
/* In C the block-scope extern lets a file use a component that is registered in another file. */
#define SPDK_LOG_FLAG_DECLARE_(FLAG) extern struct spdk_log_flag SPDK_LOG_##FLAG;
#define SPDK_LOG_FLAG_(FLAG) (SPDK_LOG_##FLAG)
#endif

/* The flag is tested before the call, so the arguments are not evaluated while the component is
   off. The do/while wrapper makes the macro a single statement, which keeps it usable in an
   unbraced if/else. */
#define SPDK_INFOLOG(FLAG, ...)                                                                    \
    do {                                                                                           \
        SPDK_LOG_FLAG_DECLARE_(FLAG)                                                               \
        if (SPDK_LOG_FLAG_(FLAG).enabled) {                                                        \
            spdk_log(SPDK_LOG_INFO, __FILE__, __LINE__, __func__, __VA_ARGS__);                    \
        }                                                                                          \
    } while (0)

#define SPDK_DEBUGLOG(FLAG, ...)                                                                   \
    do {                                                                                           \
        SPDK_LOG_FLAG_DECLARE_(FLAG)                                                               \
        if (SPDK_LOG_FLAG_(FLAG).enabled) {                                                        \
            spdk_log(SPDK_LOG_DEBUG, __FILE__, __LINE__, __func__, __VA_ARGS__);                   \
        }                                                                                          \
    } while (0)

/* A null file makes the logger leave out the location and level name; the -1 line number is then
   not printed. */
#define SPDK_PRINTF(...) spdk_log(SPDK_LOG_NOTICE, NULL, -1, NULL, __VA_ARGS__)

#ifdef __cplusplus
}
#endif

#endif /* SPDK_LOG_H */
