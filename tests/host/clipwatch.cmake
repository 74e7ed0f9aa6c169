ze_test(host_clipwatch_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/clipwatch_test.cpp LIBS ze_host)
