/* String helpers. */
#ifndef SPDK_STRING_H
#define SPDK_STRING_H

#include "spdk/stdinc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Thread-safe text for an errno value (positive or negative). Never null. */
const char *spdk_strerror(int errnum);

#ifdef __cplusplus
}
#endif

#endif /* SPDK_STRING_H */
