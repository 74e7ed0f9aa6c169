ze_bench(rtc_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtc_bench.cpp LIBS ze_rtc ze_picture ze_media dep::srtp2)
