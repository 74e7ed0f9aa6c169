ze_test(capture_thread_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_thread_test.cpp LIBS ze_host)
ze_test(capture_display_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_display_test.cpp LIBS ze_host)
ze_test(capture_x11_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_x11_test.cpp LIBS ze_host dep::x11 dep::xtst LABELS e2e)
add_dependencies(capture_x11_tests z-elmora)
