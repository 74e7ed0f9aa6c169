ze_test(hostport_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostport_test.cpp LIBS ze_common)
