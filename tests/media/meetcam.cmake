ze_test(media_meetcam_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/meetcam_test.cpp LIBS ze_media)
