/*
 * Scans a process's status file word by word up to the VmRSS key and converts the KiB figure after
 * it to bytes.
 */
#include "resident_memory.h"

#include <fstream>
#include <string>

uint64_t resident_bytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            uint64_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
    }
    return 0;
}
