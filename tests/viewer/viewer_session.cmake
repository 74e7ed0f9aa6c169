ze_test(viewer_session_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/viewer_session_test.cpp
        LIBS ze_viewer ze_host ze_channel LABELS e2e TIMEOUT 180)
target_include_directories(viewer_session_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/channel)
add_dependencies(viewer_session_tests z-elmora-relay)
