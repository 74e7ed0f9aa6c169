ze_test(services_update_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_test.cpp LIBS ze_services dep::fmt)

# The "new version" the update tests install: a tiny program of its own, so
# nothing real is ever replaced.
add_executable(update-fake-program ${CMAKE_CURRENT_LIST_DIR}/update_fake_program.cpp)
set_target_properties(update-fake-program PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)

ze_test(services_update_e2e_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_e2e_test.cpp LIBS ze_services dep::fmt
  LABELS e2e TIMEOUT 240)
add_dependencies(services_update_e2e_tests z-elmora-headless z-elmora-update update-fake-program)
