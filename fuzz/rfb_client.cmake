ze_fuzz(fuzz_rfb_client SOURCES ${CMAKE_CURRENT_LIST_DIR}/rfb_client_fuzz.cpp ${PROJECT_SOURCE_DIR}/bench/host/rfb_client.cpp
  LIBS dep::fmt)
target_include_directories(fuzz_rfb_client PRIVATE ${PROJECT_SOURCE_DIR}/bench/host)
