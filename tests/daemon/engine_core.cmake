# The engine's concurrency core (staging pools, write order, handle holds) driven step by step
# on one thread: the three sources are built into the test, which stands in for the few engine
# and layer calls they make.
tarn_add_test(tarn_engine_core_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_core_test.cpp
          ${PROJECT_SOURCE_DIR}/src/daemon/engine_io_pool.cpp
          ${PROJECT_SOURCE_DIR}/src/daemon/engine_write_order.cpp
          ${PROJECT_SOURCE_DIR}/src/daemon/engine_handle_hold.cpp
  LIBS tarn_spdk_headers)
target_include_directories(tarn_engine_core_test PRIVATE ${PROJECT_SOURCE_DIR}/src
                           ${UTHASH_INCLUDE_DIR})
