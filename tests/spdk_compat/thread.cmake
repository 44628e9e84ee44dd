# Tests of the layer's environment, log and threads, and the polling helpers other tests use.
add_library(tarn_spdk_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/support/poll_helpers.cpp)
target_include_directories(tarn_spdk_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tarn_spdk_test_support PUBLIC tarn_spdk_thread tarn_testkit)

tarn_add_test(spdk_thread_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/thread_msg_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/thread_poller_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/thread_channel_test.cpp
  LIBS tarn_spdk_test_support)
tarn_add_test(spdk_env_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/env_test.cpp
  LIBS tarn_spdk_thread tarn_testkit)
tarn_add_test(spdk_log_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp LIBS tarn_spdk_thread)
tarn_add_test(spdk_log_default_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_default_test.cpp
  LIBS tarn_spdk_thread)

# A C program against every public header; the layer is C++, so link as C++.
add_executable(spdk_c_headers_test ${CMAKE_CURRENT_LIST_DIR}/c_headers_test.c)
target_link_libraries(spdk_c_headers_test PRIVATE tarn_spdk_thread)
set_target_properties(spdk_c_headers_test PROPERTIES LINKER_LANGUAGE CXX)
target_compile_options(spdk_c_headers_test PRIVATE -Wpedantic -Wstrict-prototypes)
add_test(NAME spdk_c_headers_test COMMAND spdk_c_headers_test)
set_tests_properties(spdk_c_headers_test PROPERTIES TIMEOUT 30)
