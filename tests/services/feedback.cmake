ze_test(services_feedback_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/feedback_test.cpp LIBS ze_services)
add_dependencies(services_feedback_tests z-elmora-relay)
