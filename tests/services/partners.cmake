ze_test(services_partners_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/partners_test.cpp LIBS ze_services)
ze_test(services_partner_secret_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/partner_secret_test.cpp LIBS ze_services)
ze_test(services_partner_sync_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/partner_sync_test.cpp LIBS ze_services)
