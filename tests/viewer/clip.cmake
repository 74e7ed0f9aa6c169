ze_test(viewer_clip_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/clip_test.cpp LIBS ze_viewer)
ze_test(viewer_clip_x11_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/clip_x11_test.cpp LIBS ze_viewer ze_host LABELS e2e)
ze_test(viewer_clip_e2e_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/clip_e2e_test.cpp LIBS ze_viewer LABELS e2e TIMEOUT 180)
add_dependencies(viewer_clip_e2e_tests z-elmora z-elmora-relay)
