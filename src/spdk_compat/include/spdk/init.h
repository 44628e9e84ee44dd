/* Subsystem start-up from a JSON configuration file. */
#ifndef SPDK_INIT_H
#define SPDK_INIT_H

#include "spdk/stdinc.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*spdk_subsystem_init_fn)(int rc, void *ctx);
typedef void (*spdk_subsystem_fini_fn)(void *ctx);

void spdk_subsystem_init(spdk_subsystem_init_fn cb_fn, void *cb_arg);
void spdk_subsystem_fini(spdk_subsystem_fini_fn cb_fn, void *cb_arg);

/* Applies the bdev subsystem's entries of the file in order on the calling thread.
 * rpc_addr is accepted and unused. */
void spdk_subsystem_init_from_json_config(const char *json_config_file, const char *rpc_addr,
                                          spdk_subsystem_init_fn cb_fn, void *cb_arg,
                                          bool stop_on_error);

#ifdef __cplusplus
}
#endif

#endif /* SPDK_INIT_H */
