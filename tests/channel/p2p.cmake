ze_test(channel_p2p_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_test.cpp LIBS ze_channel)
ze_test(channel_p2p_net_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_net_test.cpp LIBS ze_channel LABELS e2e TIMEOUT 120)
target_compile_definitions(channel_p2p_net_tests PRIVATE ZE_NAT_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/nat_namespaces.sh")
add_dependencies(channel_p2p_net_tests z-elmora z-elmora-stun)
