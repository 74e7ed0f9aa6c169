ze_test(core_shared_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/shared_test.cpp LIBS ze_core)
