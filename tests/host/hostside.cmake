ze_test(host_hostside_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostside_test.cpp LIBS ze_host LABELS e2e TIMEOUT 240)
add_dependencies(host_hostside_tests z-elmora z-elmora-relay z-elmora-stun)
