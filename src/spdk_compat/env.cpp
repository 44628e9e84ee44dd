// The environment: start-up without DPDK, DMA-safe memory, and the clock.
//
// There is no user-space driver here, so "DMA-safe" means memory that O_DIRECT accepts: aligned
// to at least 64 bytes and to the alignment asked for, and to the page for buffers of a page or
// more. Large buffers are also offered to transparent huge pages, when the system has them.
#include "spdk/env.h"

#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/mman.h>

#include "spdk/log.h"

namespace
{

constexpr size_t min_align_bytes = 64;
constexpr size_t page_bytes = 4096;
constexpr size_t huge_page_bytes = 2 * 1024 * 1024;
constexpr uint64_t ticks_per_second = 1000000000; // ticks are nanoseconds

// Guarded by g_env_mu.
std::mutex g_env_mu;
bool g_env_initialized = false;
bool g_env_was_initialized = false;
char g_env_name[64];

bool is_power_of_two(size_t value)
{
    return value != 0 && (value & (value - 1)) == 0;
}

size_t effective_alignment(size_t size, size_t align)
{
    size_t alignment = align < min_align_bytes ? min_align_bytes : align;
    if (size >= huge_page_bytes && alignment < huge_page_bytes) {
        alignment = huge_page_bytes;
    } else if (size >= page_bytes && alignment < page_bytes) {
        alignment = page_bytes;
    }
    return alignment;
}

void *aligned_alloc_bytes(size_t size, size_t align, uint64_t *phys_addr)
{
    if (align != 0 && !is_power_of_two(align)) {
        return nullptr;
    }
    size_t alignment = effective_alignment(size, align);
    // Whole alignment units, so a device transfer that rounds the length up stays inside.
    size_t rounded = size == 0 ? alignment : (size + alignment - 1) / alignment * alignment;
    if (rounded < size) {
        return nullptr; // size close to SIZE_MAX
    }
    void *buf = nullptr;
    if (posix_memalign(&buf, alignment, rounded) != 0) {
        return nullptr;
    }
    if (rounded >= huge_page_bytes) {
        (void)madvise(buf, rounded, MADV_HUGEPAGE); // a hint; refused where THP is off
    }
    if (phys_addr != nullptr) {
        *phys_addr = reinterpret_cast<uintptr_t>(buf);
    }
    return buf;
}

} // namespace

extern "C" {

void spdk_env_opts_init(struct spdk_env_opts *opts)
{
    if (opts == nullptr) {
        return;
    }
    memset(opts, 0, sizeof(*opts));
    opts->name = "spdk";
    opts->core_mask = "0x1";
    opts->shm_id = -1;
    opts->mem_size = -1;
    opts->mem_channel = -1;
    opts->main_core = -1;
}

// opts null re-initialises after spdk_env_fini, as SPDK allows; a second initialisation without
// fini is refused with -EALREADY.
int spdk_env_init(const struct spdk_env_opts *opts)
{
    std::lock_guard lock(g_env_mu);
    if (g_env_initialized) {
        SPDK_ERRLOG("environment already initialised\n");
        return -EALREADY;
    }
    if (opts == nullptr) {
        if (!g_env_was_initialized) {
            SPDK_ERRLOG("environment options missing\n");
            return -EINVAL;
        }
    } else {
        snprintf(g_env_name, sizeof(g_env_name), "%s", opts->name != nullptr ? opts->name : "spdk");
    }
    g_env_initialized = true;
    g_env_was_initialized = true;
    return 0;
}

void spdk_env_fini(void)
{
    std::lock_guard lock(g_env_mu);
    g_env_initialized = false;
}

void *spdk_dma_malloc(size_t size, size_t align, uint64_t *phys_addr)
{
    return aligned_alloc_bytes(size, align, phys_addr);
}

void *spdk_dma_zmalloc(size_t size, size_t align, uint64_t *phys_addr)
{
    void *buf = aligned_alloc_bytes(size, align, phys_addr);
    if (buf != nullptr) {
        memset(buf, 0, size);
    }
    return buf;
}

void spdk_dma_free(void *buf)
{
    free(buf);
}

void *spdk_malloc(size_t size, size_t align, uint64_t *phys_addr, int socket_id, uint32_t flags)
{
    (void)socket_id;
    (void)flags;
    return aligned_alloc_bytes(size, align, phys_addr);
}

void *spdk_zmalloc(size_t size, size_t align, uint64_t *phys_addr, int socket_id, uint32_t flags)
{
    (void)socket_id;
    (void)flags;
    return spdk_dma_zmalloc(size, align, phys_addr);
}

void spdk_free(void *buf)
{
    free(buf);
}

uint64_t spdk_get_ticks(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * ticks_per_second + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t spdk_get_ticks_hz(void)
{
    return ticks_per_second;
}

void spdk_delay_us(unsigned int us)
{
    timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

} // extern "C"
