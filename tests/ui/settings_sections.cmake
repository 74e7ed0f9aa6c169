ze_test(ui_settings_sections_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_sections_test.cpp LIBS ze_ui)
