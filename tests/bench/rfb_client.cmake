# The benchmark's RFB client is compiled into its test directly: benchmarks
# are not part of every build tree, its parser's tests are.
ze_test(bench_rfb_client_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/rfb_client_test.cpp
        ${PROJECT_SOURCE_DIR}/bench/host/rfb_client.cpp LIBS ze_common dep::fmt)
target_include_directories(bench_rfb_client_tests PRIVATE ${PROJECT_SOURCE_DIR}/bench/host)
