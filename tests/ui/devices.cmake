ze_test(ui_devices_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/devices_test.cpp LIBS ze_ui)
