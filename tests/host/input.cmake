ze_test(host_input_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/input_test.cpp LIBS ze_host)
ze_test(host_input_x11_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/input_x11_test.cpp LIBS ze_host dep::x11 LABELS e2e)
ze_test(host_input_e2e_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/input_e2e_test.cpp LIBS ze_host dep::x11 LABELS e2e TIMEOUT 180)
add_dependencies(host_input_e2e_tests z-elmora z-elmora-relay)
