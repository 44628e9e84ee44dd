/* Environment start-up and DMA-safe memory. */
#ifndef SPDK_ENV_H
#define SPDK_ENV_H

#include "spdk/stdinc.h"

#ifdef __cplusplus
extern "C" {
#endif

struct spdk_env_opts {
    const char *name;
    const char *core_mask;
    const char *lcore_map;
    int shm_id;
    int mem_channel;
    int main_core;
    int mem_size;
    bool no_pci;
    bool hugepage_single_segments;
    bool unlink_hugepage;
    bool no_huge;
    size_t num_pci_addr;
    const char *hugedir;
    const char *iova_mode;
    uint64_t base_virtaddr;
    const char *env_context;
    const char *vf_token;
};

void spdk_env_opts_init(struct spdk_env_opts *opts);
int spdk_env_init(const struct spdk_env_opts *opts);
void spdk_env_fini(void);

/* Memory aligned to at least 64 bytes and to `align`; phys_addr may be null. */
void *spdk_dma_malloc(size_t size, size_t align, uint64_t *phys_addr);
void *spdk_dma_zmalloc(size_t size, size_t align, uint64_t *phys_addr);
void spdk_dma_free(void *buf);

/* General allocations; socket_id and flags are accepted and memory is always DMA-safe. */
#define SPDK_ENV_SOCKET_ID_ANY (-1)
#define SPDK_MALLOC_DMA 0x01
#define SPDK_MALLOC_SHARE 0x02
void *spdk_malloc(size_t size, size_t align, uint64_t *phys_addr, int socket_id, uint32_t flags);
void *spdk_zmalloc(size_t size, size_t align, uint64_t *phys_addr, int socket_id, uint32_t flags);
void spdk_free(void *buf);

/* A monotonic clock: ticks and ticks per second. */
uint64_t spdk_get_ticks(void);
uint64_t spdk_get_ticks_hz(void);
void spdk_delay_us(unsigned int us);

#ifdef __cplusplus
}
#endif

#endif /* SPDK_ENV_H */
