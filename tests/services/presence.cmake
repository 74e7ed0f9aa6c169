ze_test(services_presence_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/presence_test.cpp LIBS ze_services)
ze_test(services_presence_e2e_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/presence_e2e_test.cpp LIBS ze_services
  LABELS e2e TIMEOUT 120)
add_dependencies(services_presence_e2e_tests z-elmora-relay z-elmora-headless)
