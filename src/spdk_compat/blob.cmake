# The blobstore: blobs of clusters with crash-safe metadata on any spdk_bs_dev.
add_library(tarn_spdk_blob STATIC
  ${CMAKE_CURRENT_LIST_DIR}/blob/format.cpp
  ${CMAKE_CURRENT_LIST_DIR}/blob/md_io.cpp
  ${CMAKE_CURRENT_LIST_DIR}/blob/super.cpp
  ${CMAKE_CURRENT_LIST_DIR}/blob/alloc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/blob/md_pages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/blob/md_serialize.cpp
  ${CMAKE_CURRENT_LIST_DIR}/blob/md_write.cpp
  ${CMAKE_CURRENT_LIST_DIR}/blob/blob_open.cpp
  ${CMAKE_CURRENT_LIST_DIR}/blob/md_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/blob/blob_create_delete.cpp
  ${CMAKE_CURRENT_LIST_DIR}/blob/resize.cpp
  ${CMAKE_CURRENT_LIST_DIR}/blob/blob_io.cpp
  ${CMAKE_CURRENT_LIST_DIR}/blob/masks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/blob/recovery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/blob/store.cpp)
target_link_libraries(tarn_spdk_blob PUBLIC tarn_spdk_thread tarn_spdk_headers ${ISAL_LIBRARY})
target_include_directories(tarn_spdk_blob PRIVATE ${CMAKE_CURRENT_LIST_DIR}/blob ${ISAL_INCLUDE_DIR})
