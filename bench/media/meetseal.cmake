ze_bench(meetseal_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/meetseal_bench.cpp LIBS ze_media dep::openssl)
