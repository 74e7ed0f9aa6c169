ze_test(ui_sessionwin_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/sessionwin_test.cpp LIBS ze_ui dep::glfw dep::fmt)
ze_test(ui_sessionwin_e2e_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/sessionwin_e2e_test.cpp
        LIBS ze_ui ze_channel ze_platform_x11 dep::x11 LABELS e2e TIMEOUT 300)
target_include_directories(ui_sessionwin_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/channel)
add_dependencies(ui_sessionwin_e2e_tests z-elmora z-elmora-relay)
