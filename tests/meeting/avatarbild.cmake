ze_test(meeting_avatarbild_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/avatarbild_test.cpp LIBS ze_meeting)
