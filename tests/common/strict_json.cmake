ze_test(strict_json_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/strict_json_test.cpp LIBS ze_common)
