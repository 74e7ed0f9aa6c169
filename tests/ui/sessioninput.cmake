ze_test(ui_sessioninput_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/sessioninput_test.cpp LIBS ze_ui dep::glfw)
