# The storage engine: start-up, blobstore bring-up, handle table, answers. The operations and
# dispatch add their sources to this target from engine_ops.cmake.
add_library(tarn_engine STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/spdk_engine.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_threads.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_wake.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_bringup.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/spdk_engine_wrapper.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_handles.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_handle_index.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_resp.cpp)
target_include_directories(tarn_engine PUBLIC ${CMAKE_SOURCE_DIR}/src ${UTHASH_INCLUDE_DIR})
target_link_libraries(tarn_engine PUBLIC tarn_spdk_compat tarn_cq tarn_proto tarn_common
                      Threads::Threads)
# The SPDK JSON configuration used when none is given: this tree's src/tarnnvme.json, fixed at
# build time. The one definition of it, public for the daemon's entry and the tests.
target_compile_definitions(tarn_engine PUBLIC
  TARN_DEFAULT_JSON_CONFIG="${PROJECT_SOURCE_DIR}/src/tarnnvme.json")
