ze_bench(audio_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_bench.cpp LIBS ze_audio)

# How soon device streams deliver, on a private sound server: a plain
# program that prints its figures (not a Google Benchmark).
add_executable(audio_stream_start ${CMAKE_CURRENT_LIST_DIR}/stream_start.cpp)
target_link_libraries(audio_stream_start PRIVATE ze_platform_audio ze_testsupport dep::fmt)
set_target_properties(audio_stream_start PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)

# The session audio loop's pace in packets a second beside the audio clock,
# over the real program on a private sound server: a plain program printing
# its figures.
add_executable(audio_loop_rate ${CMAKE_CURRENT_LIST_DIR}/loop_rate.cpp)
target_link_libraries(audio_loop_rate PRIVATE ze_testsupport dep::fmt)
set_target_properties(audio_loop_rate PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
add_dependencies(audio_loop_rate z-elmora)
