ze_test(ui_widgets_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/widgets_test.cpp LIBS ze_ui LABELS e2e)
