ze_test(ui_sessions_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/sessions_test.cpp LIBS ze_ui)
