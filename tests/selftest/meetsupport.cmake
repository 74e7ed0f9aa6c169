ze_test(selftest_meetsupport_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/meetsupport_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mediatests_test.cpp ${CMAKE_CURRENT_LIST_DIR}/meetmodes_test.cpp LIBS ze_selftest ze_media ze_platform_audio dep::png)
ze_test(selftest_mediatests_e2e_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/mediatests_e2e_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../media/x11_fill.cpp LIBS dep::png dep::x11 LABELS e2e TIMEOUT 300)
add_dependencies(selftest_mediatests_e2e_tests z-elmora-headless)
ze_test(selftest_meetmodes_e2e_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/meetmodes_e2e_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../media/x11_fill.cpp LIBS ze_media dep::x11 LABELS e2e TIMEOUT 400)
add_dependencies(selftest_meetmodes_e2e_tests z-elmora-headless z-elmora-meet)
