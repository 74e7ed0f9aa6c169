ze_fuzz(fuzz_meetseal SOURCES ${CMAKE_CURRENT_LIST_DIR}/meetseal_fuzz.cpp ${PROJECT_SOURCE_DIR}/src/media/meetseal.cpp
  ${PROJECT_SOURCE_DIR}/src/media/meete2e.cpp ${PROJECT_SOURCE_DIR}/src/media/replaywindow.cpp
  ${PROJECT_SOURCE_DIR}/src/rtc/h264pack.cpp ${PROJECT_SOURCE_DIR}/src/channel/crypto.cpp
  ${PROJECT_SOURCE_DIR}/src/common/random.cpp LIBS dep::openssl dep::argon2)
