ze_test(uitest_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/uitest_test.cpp LIBS ze_uitest LABELS e2e TIMEOUT 300)
add_dependencies(uitest_tests z-elmora)
