ze_test(media_avatar_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/avatar_test.cpp LIBS ze_media)
