ze_fuzz(fuzz_handshake SOURCES ${CMAKE_CURRENT_LIST_DIR}/handshake_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/src/channel/handshake.cpp ${PROJECT_SOURCE_DIR}/src/channel/codec.cpp
  ${PROJECT_SOURCE_DIR}/src/channel/crypto.cpp ${PROJECT_SOURCE_DIR}/src/common/random.cpp ${PROJECT_SOURCE_DIR}/src/common/utf8.cpp
  LIBS dep::openssl dep::argon2)
