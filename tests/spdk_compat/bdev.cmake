# Tests of the block device layer: registry and RAM module, configuration loader, blobstore
# device, file module (io_uring and libaio) and the NVMe mapping.
tarn_add_test(spdk_bdev_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bdev_malloc_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/bdev_config_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/bdev_blob_bdev_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/bdev_file_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/bdev_nvme_test.cpp
  LIBS tarn_spdk_bdev tarn_spdk_test_support)
target_include_directories(spdk_bdev_test PRIVATE ${CMAKE_SOURCE_DIR}/src/spdk_compat/bdev)
