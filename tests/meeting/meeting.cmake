ze_test(meeting_rules_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/meeting_rules_test.cpp LIBS ze_meeting)
ze_test(meeting_session_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/meeting_session_test.cpp
  LIBS ze_meeting LABELS e2e TIMEOUT 600)
add_dependencies(meeting_session_tests z-elmora-meet)
