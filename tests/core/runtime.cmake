ze_test(core_runtime_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime_test.cpp LIBS ze_core)
