ze_test(ui_setup_e2e_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup_e2e_test.cpp
        LIBS ze_ui ze_services ze_channel dep::x11 LABELS e2e TIMEOUT 300)
target_include_directories(ui_setup_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/channel)
add_dependencies(ui_setup_e2e_tests z-elmora z-elmora-relay)
