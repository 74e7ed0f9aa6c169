ze_test(platform_xinput_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/xinput_test.cpp LIBS ze_platform_x11 LABELS e2e)
ze_test(platform_x11clip_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/x11clip_test.cpp LIBS ze_platform_x11 LABELS e2e)
ze_test(platform_clipwatch_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/clipwatch_test.cpp LIBS ze_platform_x11 ze_core)
ze_test(platform_xquiet_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/xquiet_test.cpp LIBS ze_platform_x11)
