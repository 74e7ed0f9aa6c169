ze_test(meet_meetsig_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/meetsig_test.cpp LIBS ze_meet)
ze_test(meet_meetconnect_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/meetconnect_test.cpp LIBS ze_meet ze_channel)
ze_test(meet_meetsession_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/meetsession_test.cpp LIBS ze_meet ze_channel
  LABELS e2e TIMEOUT 180)
add_dependencies(meet_meetsession_tests z-elmora-meet)
