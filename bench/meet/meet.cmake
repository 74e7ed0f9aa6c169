# A bench command (no Google Benchmark: one run of real sessions printing its figures).
add_executable(meet_bench ${CMAKE_CURRENT_LIST_DIR}/meet_bench.cpp)
target_link_libraries(meet_bench PRIVATE ze_meetmedia ze_rtc ze_common dep::boost)
set_target_properties(meet_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
