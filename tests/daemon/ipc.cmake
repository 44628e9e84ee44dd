# IPC layer tests: the completion queue and the socket reactor (temporary socket paths).
tarn_add_test(tarn_ipc_cq_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipc_cq_test.cpp
  LIBS tarn_cq
  TIMEOUT 60)
tarn_add_test(tarn_ipc_reactor_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipc_reactor_test.cpp
  LIBS tarn_ipc tarn_testkit
  TIMEOUT 120)
