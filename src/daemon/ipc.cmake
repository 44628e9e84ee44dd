# IPC layer on the daemon side. The completion queue is its own library: the engine pushes its
# answers there and needs nothing of the socket reactor, which drains it.
add_library(tarn_cq STATIC ${CMAKE_CURRENT_LIST_DIR}/ipc_cq.cpp)
target_include_directories(tarn_cq PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tarn_cq PUBLIC tarn_proto Threads::Threads)

add_library(tarn_ipc STATIC ${CMAKE_CURRENT_LIST_DIR}/ipc_reactor.cpp)
target_include_directories(tarn_ipc PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tarn_ipc PUBLIC tarn_cq tarn_proto Threads::Threads)
