ze_fuzz(fuzz_h264_decode SOURCES ${CMAKE_CURRENT_LIST_DIR}/h264_decode_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/src/picture/h264mac.cpp ${PROJECT_SOURCE_DIR}/src/picture/h264.cpp
  ${PROJECT_SOURCE_DIR}/src/picture/sidebyside.cpp ${PROJECT_SOURCE_DIR}/src/picture/h264skip.cpp
  LIBS dep::fmt dep::x264 dep::avcodec dep::avutil)
