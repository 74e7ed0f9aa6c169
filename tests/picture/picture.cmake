ze_test(h264mac_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/h264mac_test.cpp LIBS ze_picture)
ze_test(picture_colour_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/colour_test.cpp LIBS ze_picture)
ze_test(jpeg_stripes_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/jpegstripes_test.cpp LIBS ze_picture dep::turbojpeg)
