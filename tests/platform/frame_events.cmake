ze_test(platform_frame_events_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_events_test.cpp LIBS ze_platform_gui)
