# Engine start-up, bring-up and handle table. Every engine start runs in a forked child, so the
# binaries also pass when run whole.
add_library(tarn_engine_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/engine_startup_support.cpp)
target_link_libraries(tarn_engine_test_support PUBLIC tarn_engine tarn_testkit)

tarn_add_test(tarn_engine_handles_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_handles_test.cpp
  LIBS tarn_engine)

tarn_add_test(tarn_engine_startup_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_startup_test.cpp
  LIBS tarn_engine_test_support
  TIMEOUT 120)

tarn_add_test(tarn_engine_startup_persist_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_startup_persist_test.cpp
  LIBS tarn_engine_test_support
  TIMEOUT 120)
