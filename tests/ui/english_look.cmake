ze_test(ui_english_look_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/english_look_test.cpp LIBS ze_ui ze_meetui LABELS e2e
        TIMEOUT 300)
