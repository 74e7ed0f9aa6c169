ze_test(app_reports_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/reports_test.cpp LIBS ze_app)
