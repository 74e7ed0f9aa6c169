ze_test(ui_theme_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/theme_test.cpp LIBS ze_ui)
