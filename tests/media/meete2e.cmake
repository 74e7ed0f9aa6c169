ze_test(media_meete2e_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/meete2e_test.cpp LIBS ze_media)
