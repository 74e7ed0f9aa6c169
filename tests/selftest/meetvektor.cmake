ze_test(selftest_meetvektor_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/meetvektor_test.cpp LIBS ze_selftest ze_media)
