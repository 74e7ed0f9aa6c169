ze_test(core_config_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp LIBS ze_core)
