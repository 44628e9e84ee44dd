/* One row per configuration method: its parameters, checked for type, then the module call. */
#include "config_methods.h"

#include "spdk/log.h"

#include <string>

namespace
{

using json = nlohmann::json;

/* Reads a string parameter; -EINVAL with the problem set when it is missing (and required)
 * or not a string. */
int param_string(const json &params, const char *key, bool required, const char **out,
                 bdev_problem *problem)
{
    // On a value that is not an object, find() also yields end(), so params of the wrong kind read
    // as a missing key.
    auto it = params.find(key);
    if (it == params.end()) {
        if (required) {
            bdev_problem_set(problem, "parameter \"%s\" is missing", key);
            return -EINVAL;
        }
        *out = nullptr;
        return 0;
    }
    // The type test must come first, because get_ref throws when the value is not a string. The
    // pointer handed out points into the string held by params, so it is good only while params
    // lives unchanged.
    if (!it->is_string() || it->get_ref<const std::string &>().empty()) {
        bdev_problem_set(problem, "parameter \"%s\" must be a non-empty string", key);
        return -EINVAL;
    }
    *out = it->get_ref<const std::string &>().c_str();
    return 0;
}

/* Reads a non-negative integer parameter; a missing optional one reads as 0. */
int param_u64(const json &params, const char *key, bool required, uint64_t *out,
              bdev_problem *problem)
{
    auto it = params.find(key);
    if (it == params.end()) {
        if (required) {
            bdev_problem_set(problem, "parameter \"%s\" is missing", key);
            return -EINVAL;
        }
        *out = 0;
        return 0;
    }
    // The parser stores 5 as unsigned, but -1 as signed and 5.0 as floating, so both of those are
    // refused. A value built in code from a signed int is refused too, even when it is positive.
    if (!it->is_number_unsigned()) {
        bdev_problem_set(problem, "parameter \"%s\" must be a non-negative integer", key);
        return -EINVAL;
    }
    *out = it->get<uint64_t>();
    return 0;
}

int malloc_create(const json &params, method_call *, bdev_problem *problem)
{
    const char *name;
    uint64_t num_blocks, block_size;
    int rc = param_string(params, "name", true, &name, problem);
    // Once rc is set, the remaining reads are skipped. The problem text therefore stays that of
    // the first bad parameter, and values left unread are never used.
    rc = rc ? rc : param_u64(params, "num_blocks", true, &num_blocks, problem);
    rc = rc ? rc : param_u64(params, "block_size", true, &block_size, problem);
    return rc ? rc : bdev_malloc_create(name, num_blocks, block_size, problem);
}

// Shared by the aio and uring rows. The module string is the same one their delete methods pass to
// bdev_unregister_by_name, so the two must be changed together.
int file_create(const json &params, file_engine engine, const char *module, bdev_problem *problem)
{
    const char *name, *filename;
    uint64_t block_size;
    int rc = param_string(params, "name", true, &name, problem);
    rc = rc ? rc : param_string(params, "filename", true, &filename, problem);
    // Optional: without it bdev_file_create receives 0, the same as for an explicit 0.
    rc = rc ? rc : param_u64(params, "block_size", false, &block_size, problem);
    return rc ? rc : bdev_file_create(name, filename, block_size, engine, module, problem);
}

int aio_create(const json &params, method_call *, bdev_problem *problem)
{
    return file_create(params, file_engine::aio, "aio", problem);
}

int uring_create(const json &params, method_call *, bdev_problem *problem)
{
    return file_create(params, file_engine::uring, "uring", problem);
}

// Common body of the three delete methods; module keeps a name from being looked up for another
// kind of bdev than the method names.
int delete_of_module(const json &params, const char *module, method_call *call,
                     bdev_problem *problem)
{
    const char *name;
    int rc = param_string(params, "name", true, &name, problem);
    if (rc != 0) {
        return rc;
    }
    // Set before the call, because done may run before bdev_unregister_by_name returns and the
    // flag must already be true by then.
    call->async = true;
    rc = bdev_unregister_by_name(name, module, call->done, call->done_arg);
    if (rc != 0) {
        // A failed start is reported by the return code alone, so the flag is taken back. The
        // message is written here because bdev_unregister_by_name is given no problem to fill.
        call->async = false;
        bdev_problem_set(problem, "no %s bdev named %s", module, name);
    }
    return rc;
}

int malloc_delete(const json &params, method_call *call, bdev_problem *problem)
{
    return delete_of_module(params, "malloc", call, problem);
}

int aio_delete(const json &params, method_call *call, bdev_problem *problem)
{
    return delete_of_module(params, "aio", call, problem);
}

int uring_delete(const json &params, method_call *call, bdev_problem *problem)
{
    return delete_of_module(params, "uring", call, problem);
}

// Reads three required strings and looks at no other key. It finishes before returning, so the
// call record is left untouched.
int nvme_attach(const json &params, method_call *, bdev_problem *problem)
{
    const char *name, *trtype, *traddr;
    int rc = param_string(params, "name", true, &name, problem);
    rc = rc ? rc : param_string(params, "trtype", true, &trtype, problem);
    rc = rc ? rc : param_string(params, "traddr", true, &traddr, problem);
    return rc ? rc : bdev_nvme_attach(name, trtype, traddr, problem);
}

int nvme_detach(const json &params, method_call *call, bdev_problem *problem)
{
    const char *name;
    int rc = param_string(params, "name", true, &name, problem);
    if (rc != 0) {
        return rc;
    }
    // Same order as in delete_of_module: flag first, then the call, and the flag cleared if the
    // detach does not start. Here the callee receives problem and no text is added.
    call->async = true;
    rc = bdev_nvme_detach(name, call->done, call->done_arg, problem);
    if (rc != 0) {
        call->async = false;
    }
    return rc;
}

/* Options and waits that SPDK writes into saved configurations; they change nothing here. */
int nothing_to_do(const json &, method_call *, bdev_problem *)
{
    return 0;
}

// One signature for every row, so methods that finish at once also take a call and ignore it.
struct method_row {
    const char *name;
    int (*run)(const json &params, method_call *call, bdev_problem *problem);
};

// A new method needs a function of this signature and a row here; nothing else selects it.
const method_row config_method_rows[] = {
    {"bdev_malloc_create", malloc_create},
    {"bdev_malloc_delete", malloc_delete},
    {"bdev_aio_create", aio_create},
    {"bdev_aio_delete", aio_delete},
    {"bdev_uring_create", uring_create},
    {"bdev_uring_delete", uring_delete},
    {"bdev_nvme_attach_controller", nvme_attach},
    {"bdev_nvme_detach_controller", nvme_detach},
    {"bdev_set_options", nothing_to_do},
    {"bdev_wait_for_examine", nothing_to_do},
    {"bdev_nvme_set_options", nothing_to_do},
    {"bdev_nvme_set_hotplug", nothing_to_do},
};

} // namespace

// After a 0 return the caller must look at call->async: when true, the result comes through done,
// otherwise the method has already finished. This function never sets the flag to false itself, so
// the caller initialises it.
int config_method_run(const char *method, const nlohmann::json &params, method_call *call,
                      bdev_problem *problem)
{
    for (const method_row &row : config_method_rows) {
        // The whole name must match, including case.
        if (strcmp(row.name, method) == 0) {
            return row.run(params, call, problem);
        }
    }
    bdev_problem_set(problem, "unknown method");
    return -EINVAL;
}
