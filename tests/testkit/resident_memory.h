/* The resident memory of a process, for tests and benchmarks that watch the daemon's. */
#ifndef TARN_TESTKIT_RESIDENT_MEMORY_H
#define TARN_TESTKIT_RESIDENT_MEMORY_H

#include <cstdint>
#include <sys/types.h>

/* VmRSS from /proc/<pid>/status, in bytes; 0 when it cannot be read. */
uint64_t resident_bytes(pid_t pid);

#endif /* TARN_TESTKIT_RESIDENT_MEMORY_H */
