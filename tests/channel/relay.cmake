ze_test(channel_relay_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_test.cpp LIBS ze_channel ze_core LABELS e2e TIMEOUT 180)
add_dependencies(channel_relay_tests z-elmora-relay)
