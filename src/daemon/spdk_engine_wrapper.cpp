/* The engine's public start: tarn_engine_init. Dispatch lives in engine_dispatch.cpp. */
#include "daemon/spdk_engine_wrapper.h"

#include "daemon/spdk_engine.h"

int tarn_engine_init(const char *bdev_name, const char *json_file, int thread_num)
{
    return io_engine_init(bdev_name, json_file, thread_num);
}
