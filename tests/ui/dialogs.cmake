ze_test(ui_dialogs_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/dialogs_test.cpp LIBS ze_ui)
