# The request intake on its own: dispatch is replaced by a recorder inside the test.
tarn_add_test(tarn_intake_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/intake_test.cpp ${PROJECT_SOURCE_DIR}/src/daemon/intake.cpp
  LIBS tarn_ipc tarn_proto)
target_include_directories(tarn_intake_test PRIVATE ${PROJECT_SOURCE_DIR}/src)
