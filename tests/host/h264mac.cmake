ze_test(h264mac_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/h264mac_test.cpp LIBS ze_host)
