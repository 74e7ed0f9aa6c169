ze_test(app_shared_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/shared_test.cpp LIBS ze_app)
