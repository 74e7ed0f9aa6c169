ze_test(media_meetseal_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/meetseal_test.cpp LIBS ze_media ze_rtc)
ze_test(media_meetseal_interop_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/meetseal_interop_test.cpp LIBS ze_media
  LABELS e2e)
add_dependencies(media_meetseal_interop_tests z-elmora-headless)
