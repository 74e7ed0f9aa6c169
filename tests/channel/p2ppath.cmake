ze_test(channel_p2ppath_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2ppath_test.cpp LIBS ze_channel)
