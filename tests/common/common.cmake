ze_test(common_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/queue_test.cpp LIBS ze_common dep::boost)
