# Tests of the blobstore on RAM devices with power-failure injection.
add_library(tarn_blob_test_dev STATIC ${CMAKE_CURRENT_LIST_DIR}/support/blob_test_dev.cpp)
target_include_directories(tarn_blob_test_dev PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tarn_blob_test_dev PUBLIC tarn_spdk_blob tarn_spdk_test_support)

tarn_add_test(spdk_blob_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/blob_store_test.cpp
  LIBS tarn_blob_test_dev
  TIMEOUT 120)

tarn_add_test(spdk_blob_crash_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/blob_crash_test.cpp
  LIBS tarn_blob_test_dev
  TIMEOUT 300)

tarn_add_test(spdk_blob_model_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/blob_model_test.cpp
  LIBS tarn_blob_test_dev
  TIMEOUT 300)

tarn_add_test(spdk_blob_threads_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/blob_threads_test.cpp
  LIBS tarn_blob_test_dev
  TIMEOUT 120)
