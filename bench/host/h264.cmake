ze_bench(h264_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/h264_bench.cpp LIBS ze_host dep::x264 dep::avcodec)
