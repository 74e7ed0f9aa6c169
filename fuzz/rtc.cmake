set(rtc ${PROJECT_SOURCE_DIR}/src/rtc)
ze_fuzz(fuzz_rtc_sdp SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtc_sdp_fuzz.cpp ${rtc}/sdp.cpp LIBS dep::fmt)
ze_fuzz(fuzz_rtc_packet SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtc_packet_fuzz.cpp ${rtc}/rtp.cpp ${rtc}/rtcp.cpp ${rtc}/twcc.cpp ${rtc}/stun.cpp
  LIBS dep::fmt dep::openssl)
ze_fuzz(fuzz_rtc_h264_depack SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtc_h264_depack_fuzz.cpp ${rtc}/h264pack.cpp)
ze_fuzz(fuzz_rtc_feedback SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtc_feedback_fuzz.cpp ${rtc}/twcc.cpp ${rtc}/rtcp.cpp ${rtc}/bwe.cpp)
