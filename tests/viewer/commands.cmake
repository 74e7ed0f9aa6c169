ze_test(viewer_commands_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands_test.cpp LIBS ze_viewer)
