ze_test(core_texts_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/texts_test.cpp LIBS ze_core)
