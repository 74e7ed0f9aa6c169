ze_test(services_freunde_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/freunde_test.cpp LIBS ze_services ze_core)
ze_test(services_freunde_e2e_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/freunde_e2e_test.cpp LIBS ze_services ze_core
  LABELS e2e TIMEOUT 180)
add_dependencies(services_freunde_e2e_tests z-elmora-relay z-elmora-headless)
