ze_test(media_echo_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/echo_test.cpp LIBS ze_media TIMEOUT 300)
