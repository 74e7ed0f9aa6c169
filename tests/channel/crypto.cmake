ze_test(channel_crypto_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/crypto_test.cpp LIBS ze_channel)
