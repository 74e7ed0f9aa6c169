ze_test(core_http_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_test.cpp LIBS ze_core)
