# Two hundred sessions in a row take minutes: a soak run, after the rest.
ze_test(host_hostside_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostside_test.cpp LIBS ze_host dep::xcbshm LABELS e2e TIMEOUT 600
        SOAK HeadlessHost.ManySessionsInARowLeaveNoDescriptorsOrMemoryBehind)
add_dependencies(host_hostside_tests z-elmora z-elmora-relay z-elmora-stun)
