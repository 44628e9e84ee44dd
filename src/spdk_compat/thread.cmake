# Environment, log, threads, message passing, pollers and I/O channels of the layer.
add_library(tarn_spdk_thread STATIC
  ${CMAKE_CURRENT_LIST_DIR}/env.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/string.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/poller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/io_channel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thread_iter.cpp)
target_link_libraries(tarn_spdk_thread PUBLIC tarn_spdk_headers Threads::Threads)
target_include_directories(tarn_spdk_thread PRIVATE ${CMAKE_CURRENT_LIST_DIR})
