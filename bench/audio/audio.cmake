ze_bench(audio_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_bench.cpp LIBS ze_audio)

# How soon device streams deliver, on a private sound server: a plain
# program that prints its figures (not a Google Benchmark).
add_executable(audio_stream_start ${CMAKE_CURRENT_LIST_DIR}/stream_start.cpp)
target_link_libraries(audio_stream_start PRIVATE ze_platform_audio ze_testsupport dep::fmt)
set_target_properties(audio_stream_start PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
