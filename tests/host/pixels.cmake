ze_test(host_jpeg_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/jpeg_test.cpp LIBS ze_host dep::turbojpeg)
