ze_test(video_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/video_test.cpp LIBS ze_host)
ze_test(video_x11_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/video_x11_test.cpp LIBS ze_host dep::x11 dep::turbojpeg LABELS e2e)
ze_test(video_e2e_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/video_e2e_test.cpp LIBS ze_host dep::x11 dep::turbojpeg LABELS e2e TIMEOUT 180)
add_dependencies(video_e2e_tests z-elmora z-elmora-relay)
