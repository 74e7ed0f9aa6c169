ze_bench(bench_crypto SOURCES ${CMAKE_CURRENT_LIST_DIR}/crypto_bench.cpp LIBS ze_channel dep::openssl)
