ze_test(viewer_frames_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/frames_test.cpp LIBS ze_viewer ze_picture ze_host dep::turbojpeg)
