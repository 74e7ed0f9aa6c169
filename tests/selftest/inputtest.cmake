ze_test(selftest_inputtest_e2e_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/inputtest_e2e_test.cpp
        LIBS ze_channel LABELS e2e TIMEOUT 300)
target_include_directories(selftest_inputtest_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/channel)
add_dependencies(selftest_inputtest_e2e_tests z-elmora z-elmora-relay)
