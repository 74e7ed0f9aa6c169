ze_bench(capture_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_bench.cpp LIBS ze_host)
