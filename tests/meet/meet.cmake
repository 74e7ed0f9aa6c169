ze_test(meet_meet_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/meet_test.cpp LIBS ze_meet ze_core)
ze_test(meet_api_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/meet_api_test.cpp LIBS ze_meet ze_core
  LABELS e2e TIMEOUT 180)
add_dependencies(meet_api_tests z-elmora-meet)
ze_test(meet_media_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/meet_media_test.cpp
  LIBS ze_meet ze_rtc ze_picture dep::opus LABELS e2e TIMEOUT 180)
add_dependencies(meet_media_tests z-elmora-meet)
ze_test(meet_forward_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/forward_test.cpp LIBS ze_meetmedia)
ze_test(meet_server_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/meet_server_test.cpp LIBS ze_core
  LABELS e2e TIMEOUT 240)
add_dependencies(meet_server_tests z-elmora-meet)
ze_test(meet_e2e_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/meet_e2e_test.cpp LIBS ze_meetmedia ze_media ze_picture
  LABELS e2e TIMEOUT 180)
