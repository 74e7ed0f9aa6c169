ze_test(services_link_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/link_test.cpp LIBS ze_services)
