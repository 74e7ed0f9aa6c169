ze_fuzz(fuzz_jpeg_stripes SOURCES ${CMAKE_CURRENT_LIST_DIR}/jpeg_stripes_fuzz.cpp ${PROJECT_SOURCE_DIR}/src/picture/jpegstripes.cpp)
