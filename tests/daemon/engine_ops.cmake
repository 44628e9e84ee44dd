# The engine's operations and dispatch, driven through dispatch_to_worker with answers read off
# g_cq. The engine is a process-wide singleton, so every test runs in a process of its own
# (as ctest runs each discovered test).
add_library(tarn_engine_ops_fixture STATIC ${CMAKE_CURRENT_LIST_DIR}/engine_ops_fixture.cpp)
target_link_libraries(tarn_engine_ops_fixture PUBLIC tarn_engine tarn_testkit GTest::gtest)

foreach(part ops ops_io ops_reset ops_persist)
  tarn_add_test(tarn_engine_${part}_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_${part}_test.cpp
    LIBS tarn_engine_ops_fixture
    TIMEOUT 120)
endforeach()
