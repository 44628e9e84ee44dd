# IPC layer on the daemon side: the completion queue and the socket reactor.
add_library(tarn_ipc STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ipc_cq.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ipc_reactor.cpp)
target_include_directories(tarn_ipc PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tarn_ipc PUBLIC tarn_proto Threads::Threads)
