# Block devices: the registry and I/O channels, the RAM, file (io_uring / libaio) and NVMe
# modules, the JSON configuration loader and the blobstore device over a bdev.
add_library(tarn_spdk_bdev STATIC
  ${CMAKE_CURRENT_LIST_DIR}/bdev/bdev.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bdev/bdev_io.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bdev/bdev_malloc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bdev/bdev_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bdev/file_io.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bdev/file_uring.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bdev/file_aio.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bdev/file_worker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bdev/bdev_nvme.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bdev/config_methods.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bdev/json_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bdev/blob_bdev.cpp)
target_include_directories(tarn_spdk_bdev PRIVATE ${CMAKE_CURRENT_LIST_DIR}/bdev)
target_link_libraries(tarn_spdk_bdev
  PUBLIC tarn_spdk_thread tarn_spdk_headers
  PRIVATE nlohmann_json::nlohmann_json PkgConfig::URING ${AIO_LIBRARY})
