ze_test(selftest_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/selftest_test.cpp LIBS ze_selftest ze_host ze_picture)
ze_test(selftest_e2e_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/selftest_e2e_test.cpp LABELS e2e TIMEOUT 180)
add_dependencies(selftest_e2e_tests z-elmora-headless)
