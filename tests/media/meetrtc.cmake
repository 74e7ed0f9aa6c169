ze_test(media_meetrtc_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/meetrtc_test.cpp LIBS ze_media ze_rtc dep::opus)
ze_test(media_meetrtc_interop_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/meetrtc_interop_test.cpp
  LIBS ze_media ze_rtc ze_picture ze_selftest LABELS e2e)
