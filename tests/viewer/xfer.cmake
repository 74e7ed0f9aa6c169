ze_test(viewer_xfer_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/xfer_test.cpp LIBS ze_viewer)
ze_test(viewer_xfer_e2e_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/xfer_e2e_test.cpp
        LIBS ze_viewer LABELS e2e TIMEOUT 240)
target_include_directories(viewer_xfer_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/channel)
add_dependencies(viewer_xfer_e2e_tests z-elmora z-elmora-relay)
