ze_test(platform_audiodev_quiet_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/audiodev_quiet_test.cpp LABELS e2e TIMEOUT 180)
add_dependencies(platform_audiodev_quiet_tests z-elmora)
