# The daemon executable: entry and request intake over the engine and the IPC layer.
add_executable(tarn ${CMAKE_CURRENT_LIST_DIR}/main.cpp ${CMAKE_CURRENT_LIST_DIR}/intake.cpp)
target_include_directories(tarn PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tarn PRIVATE tarn_engine tarn_ipc tarn_proto Threads::Threads)
# Requests, their payloads and answers are allocated on the main thread and freed on the
# engine's threads; jemalloc takes such frees without the arena lock contention of glibc's
# allocator (measured: scripts/bench-request-path, docs/performance.md). The sanitizers bring
# their own allocator.
option(TARN_JEMALLOC "Link the daemon with jemalloc" ON)
if(TARN_JEMALLOC AND NOT TARN_SANITIZE AND NOT TARN_TSAN AND NOT TARN_FUZZ)
  find_library(TARN_JEMALLOC_LIB NAMES jemalloc)
  if(TARN_JEMALLOC_LIB)
    target_link_libraries(tarn PRIVATE ${TARN_JEMALLOC_LIB})
  else()
    message(WARNING "jemalloc not found (libjemalloc-dev): the daemon uses the C library's malloc")
  endif()
endif()
