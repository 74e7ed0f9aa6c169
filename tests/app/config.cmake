ze_test(app_config_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp LIBS ze_app)
