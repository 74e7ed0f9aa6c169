ze_test(media_meetschirm_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/meetschirm_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11_fill.cpp LIBS ze_media dep::x11)
