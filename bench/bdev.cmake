# Block I/O through the layer (RAM, file via io_uring and libaio) beside plain pread/pwrite.
add_executable(tarn_bdev_bench ${CMAKE_CURRENT_LIST_DIR}/bdev_bench.cpp)
target_link_libraries(tarn_bdev_bench PRIVATE tarn_spdk_bdev tarn_testkit)
