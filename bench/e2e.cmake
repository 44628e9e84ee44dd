# End-to-end benchmark tools: the load generator, the echo server (the IPC limit) and the raw
# O_DIRECT tool (the device limit). scripts/bench-e2e runs them; scripts/bench-smoke checks them.
add_library(tarn_bench_common STATIC
  loadgen/bench_options.cpp
  loadgen/latency_histogram.cpp
  loadgen/pattern.cpp
  loadgen/run_stats.cpp
  loadgen/wire_conn.cpp)
target_include_directories(tarn_bench_common PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/loadgen)
# Filling and checking the content pattern must cost the load generator little next to a request;
# at -O3 GCC vectorises those loops (at -O2 they run about three times slower).
set_source_files_properties(loadgen/pattern.cpp PROPERTIES COMPILE_OPTIONS -O3)

add_executable(tarn_loadgen
  loadgen/main.cpp
  loadgen/resp_session.cpp
  loadgen/session_common.cpp
  loadgen/tarn_session.cpp
  loadgen/worker.cpp)
target_link_libraries(tarn_loadgen PRIVATE tarn_bench_common tarn_proto Threads::Threads)

add_executable(tarn_echo_server echo_server.cpp)
target_link_libraries(tarn_echo_server PRIVATE tarn_bench_common)

add_executable(tarn_raw_io raw_io.cpp)
target_link_libraries(tarn_raw_io PRIVATE tarn_bench_common Threads::Threads)

# Clients that do not keep up against a running daemon: see the header of fairness_bench.cpp.
add_executable(tarn_fairness_bench fairness_bench.cpp)
target_link_libraries(tarn_fairness_bench PRIVATE tarn_proto tarn_testkit Threads::Threads)
