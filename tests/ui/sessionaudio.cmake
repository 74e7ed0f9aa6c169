ze_test(ui_sessionaudio_e2e_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/sessionaudio_e2e_test.cpp
        LIBS ze_ui ze_channel ze_platform_x11 dep::x11 LABELS e2e TIMEOUT 300)
target_include_directories(ui_sessionaudio_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/channel)
add_dependencies(ui_sessionaudio_e2e_tests z-elmora z-elmora-relay)
