# End-to-end tests: the real daemon binary as a child process on a file-backed bdev in a
# temporary directory, driven through its socket by a small client built on the codec.
add_library(tarn_test_client STATIC
  ${CMAKE_CURRENT_LIST_DIR}/support/tarn_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/tarn_daemon.cpp)
target_include_directories(tarn_test_client PUBLIC ${CMAKE_CURRENT_LIST_DIR}/support
                           ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tarn_test_client PUBLIC tarn_proto tarn_testkit GTest::gtest Threads::Threads)
target_compile_definitions(tarn_test_client PUBLIC TARN_DAEMON_PATH="$<TARGET_FILE:tarn>"
                           TARN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(tarn_test_client tarn)

# The socket path is fixed, so these tests never run at the same time as each other.
tarn_add_test(tarn_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_ops_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/e2e_intake_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/e2e_persist_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/e2e_load_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/e2e_fairness_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/e2e_startup_test.cpp
  LIBS tarn_test_client
  TIMEOUT 180
  LOCK tarn_socket)
