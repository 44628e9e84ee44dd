# The engine's operations and its request dispatch, added to the engine library.
target_sources(tarn_engine PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_blob_ops.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_blob_md.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_dispatch.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_handle_hold.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_io.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_io_pool.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_reset.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_write_order.cpp)
