/* The configuration methods that create and delete bdevs, by SPDK's method names. */
#ifndef TARN_SPDK_BDEV_CONFIG_METHODS_H
#define TARN_SPDK_BDEV_CONFIG_METHODS_H

#include "bdev_modules.h"

#include <nlohmann/json.hpp>

/* How a method that finishes later reports: it sets `async` and calls done(done_arg, rc) once,
 * possibly before config_method_run returns. */
struct method_call {
    bdev_unregister_cb done;
    void *done_arg;
    bool async;
};

/* Runs one method with its params (an object). 0 or a negative errno with `problem` set. */
int config_method_run(const char *method, const nlohmann::json &params, method_call *call,
                      bdev_problem *problem);

#endif /* TARN_SPDK_BDEV_CONFIG_METHODS_H */
