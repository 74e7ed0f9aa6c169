ze_test(host_input_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/input_test.cpp LIBS ze_host)
