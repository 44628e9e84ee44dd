# Message passing between SPDK threads of the layer.
if(TARGET benchmark::benchmark)
  add_executable(thread_bench ${CMAKE_CURRENT_LIST_DIR}/thread_bench.cpp)
  target_link_libraries(thread_bench PRIVATE tarn_spdk_thread benchmark::benchmark Threads::Threads)
endif()
