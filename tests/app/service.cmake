ze_test(app_service_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_test.cpp LIBS ze_app LABELS e2e)
add_dependencies(app_service_tests z-elmora)
