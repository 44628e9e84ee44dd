# The daemon executable: entry and request intake over the engine and the IPC layer.
add_executable(tarn ${CMAKE_CURRENT_LIST_DIR}/main.cpp ${CMAKE_CURRENT_LIST_DIR}/intake.cpp)
target_include_directories(tarn PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tarn PRIVATE tarn_engine tarn_ipc tarn_proto Threads::Threads)
