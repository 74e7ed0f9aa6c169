ze_test(ui_settings_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp LIBS ze_ui)
ze_test(ui_settings_e2e_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_e2e_test.cpp
        LIBS ze_ui ze_channel dep::x11 LABELS e2e TIMEOUT 300)
target_include_directories(ui_settings_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/channel)
add_dependencies(ui_settings_e2e_tests z-elmora z-elmora-headless z-elmora-relay)
