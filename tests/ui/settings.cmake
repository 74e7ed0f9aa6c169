ze_test(ui_settings_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp LIBS ze_ui)
