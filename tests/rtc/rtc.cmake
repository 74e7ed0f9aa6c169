ze_test(rtc_session_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp LIBS ze_rtc)
ze_test(rtc_sdp_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/sdp_test.cpp LIBS ze_rtc)
ze_test(rtc_packet_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/packet_test.cpp LIBS ze_rtc)
ze_test(rtc_transport_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport_test.cpp LIBS ze_rtc dep::srtp2)
ze_test(rtc_interop_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/interop_test.cpp LIBS ze_rtc ze_picture dep::opus
  LABELS e2e)
ze_test(rtc_twcc_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/twcc_test.cpp LIBS ze_rtc)
ze_test(rtc_bwe_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/bwe_test.cpp LIBS ze_rtc)
