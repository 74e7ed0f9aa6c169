ze_test(channel_handshake_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/handshake_test.cpp LIBS ze_channel)
ze_test(channel_handshake_e2e_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/handshake_e2e_test.cpp LIBS ze_channel
        LABELS e2e TIMEOUT 180)
add_dependencies(channel_handshake_e2e_tests z-elmora-relay)
