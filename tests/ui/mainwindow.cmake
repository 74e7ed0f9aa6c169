# The relay away for a minute takes minutes: soak runs, after the rest.
ze_test(ui_mainwindow_e2e_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/mainwindow_e2e_test.cpp
        LIBS ze_ui ze_channel dep::x11 LABELS e2e TIMEOUT 300 SOAK MainWindowRelayBack.*)
target_include_directories(ui_mainwindow_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/channel)
add_dependencies(ui_mainwindow_e2e_tests z-elmora z-elmora-relay)
