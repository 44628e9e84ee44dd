# Tests of the blobstore on RAM devices with power-failure injection.
add_library(tarn_blob_test_dev STATIC ${CMAKE_CURRENT_LIST_DIR}/support/blob_test_dev.cpp)
target_include_directories(tarn_blob_test_dev PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tarn_blob_test_dev PUBLIC tarn_spdk_blob tarn_spdk_test_support)

tarn_add_test(spdk_blob_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/blob_store_test.cpp
  LIBS tarn_blob_test_dev
  TIMEOUT 120)
target_include_directories(spdk_blob_test PRIVATE ${PROJECT_SOURCE_DIR}/src/spdk_compat/blob)

tarn_add_test(spdk_blob_md_cost_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/blob_md_cost_test.cpp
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

# The same core paths on a file-backed bdev (needs the bdev library).
if(TARGET tarn_spdk_bdev)
  tarn_add_test(spdk_blob_file_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/blob_file_test.cpp
    LIBS tarn_spdk_blob tarn_spdk_bdev tarn_spdk_test_support
    TIMEOUT 120)
endif()

# A first blob program written in C against the public headers, run by ctest.
if(TARGET tarn_spdk_bdev)
  add_executable(spdk_blob_c_program_test ${CMAKE_CURRENT_LIST_DIR}/blob_c_program_test.c)
  target_link_libraries(spdk_blob_c_program_test PRIVATE tarn_spdk_blob tarn_spdk_bdev
                        tarn_spdk_thread)
  set_target_properties(spdk_blob_c_program_test PROPERTIES LINKER_LANGUAGE CXX)
  target_compile_options(spdk_blob_c_program_test PRIVATE -Wpedantic -Wstrict-prototypes)
  add_test(NAME spdk_blob_c_program_test COMMAND spdk_blob_c_program_test)
  set_tests_properties(spdk_blob_c_program_test PROPERTIES TIMEOUT 60)
endif()

tarn_add_test(spdk_blob_corruption_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/blob_corruption_test.cpp
  LIBS tarn_blob_test_dev
  TIMEOUT 120)
target_include_directories(spdk_blob_corruption_test PRIVATE
  ${PROJECT_SOURCE_DIR}/src/spdk_compat/blob)
