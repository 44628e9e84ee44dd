# Blob I/O beside the raw device, metadata operations per second, and the unclean load time.
add_executable(tarn_blob_bench ${CMAKE_CURRENT_LIST_DIR}/blob_bench.cpp)
target_link_libraries(tarn_blob_bench PRIVATE tarn_spdk_blob tarn_spdk_bdev tarn_testkit)
