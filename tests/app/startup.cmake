ze_test(app_startup_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_test.cpp LIBS ze_app)
ze_test(app_startup_e2e_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_e2e_test.cpp LABELS e2e TIMEOUT 120)
add_dependencies(app_startup_e2e_tests z-elmora z-elmora-headless)
