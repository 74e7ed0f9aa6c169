ze_test(platform_window_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_test.cpp LIBS ze_platform_gui ze_platform_x11 dep::imgui dep::x11 dep::xtst LABELS e2e)
