ze_test(ui_friendspage_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/friendspage_test.cpp LIBS ze_ui ze_core)
