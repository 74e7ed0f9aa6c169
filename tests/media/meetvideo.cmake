ze_test(media_meetvideo_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/meetvideo_test.cpp LIBS ze_media)
