ze_test(ui_winstart_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/winstart_test.cpp LIBS ze_ui)
ze_test(ui_window_start_e2e_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_start_e2e_test.cpp LIBS ze_ui dep::x11
        LABELS e2e TIMEOUT 240)
add_dependencies(ui_window_start_e2e_tests z-elmora)
