ze_test(ui_transferlist_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/transferlist_test.cpp LIBS ze_ui)
ze_test(ui_transferlist_e2e_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/transferlist_e2e_test.cpp
        LIBS ze_ui ze_channel dep::x11 LABELS e2e TIMEOUT 240)
target_include_directories(ui_transferlist_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/channel)
add_dependencies(ui_transferlist_e2e_tests z-elmora z-elmora-relay)
