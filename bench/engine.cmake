# The engine's data path through dispatch, without the socket: queue depth 1 against 32
# through one handle.
add_executable(engine_bench ${CMAKE_CURRENT_LIST_DIR}/engine_bench.cpp)
target_link_libraries(engine_bench PRIVATE tarn_engine tarn_testkit)
