# scripts/run end to end: the program and the stand-ins it starts, built
# beforehand (the script is told not to build).
if(NOT ZE_SANITIZE)
  add_test(NAME scripts_run COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/run_test.sh ${PROJECT_SOURCE_DIR}
                                    ${PROJECT_BINARY_DIR})
  set_tests_properties(scripts_run PROPERTIES LABELS e2e TIMEOUT 300)
  add_custom_target(scripts_run_test ALL)
  add_dependencies(scripts_run_test z-elmora-headless z-elmora z-elmora-relay z-elmora-stun z-elmora-meet)
endif()

# scripts/test's stages on stand-ins for the build and the sandbox.
add_test(NAME scripts_test_stages COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/test_stages_test.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(scripts_test_stages PROPERTIES LABELS e2e TIMEOUT 60)

# scripts/check-layers on small trees of its own.
add_test(NAME scripts_check_layers COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/check_layers_test.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(scripts_check_layers PROPERTIES LABELS unit TIMEOUT 60)
