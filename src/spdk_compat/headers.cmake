# Public headers of the layer, with SPDK's names; the engine sees only these.
add_library(tarn_spdk_headers INTERFACE)
target_include_directories(tarn_spdk_headers INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)

# The whole layer as one link target: threads and environment, block devices, blobstore.
add_library(tarn_spdk_compat INTERFACE)
target_link_libraries(tarn_spdk_compat INTERFACE tarn_spdk_blob tarn_spdk_bdev tarn_spdk_thread)
