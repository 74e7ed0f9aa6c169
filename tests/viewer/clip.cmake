ze_test(viewer_clip_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/clip_test.cpp LIBS ze_viewer)
