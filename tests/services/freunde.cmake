ze_test(services_freunde_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/freunde_test.cpp LIBS ze_services ze_core)
