# The echo canceller's block beside the bare transforms, in audio_bench.
target_sources(audio_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR}/echo_bench.cpp)
target_link_libraries(audio_bench PRIVATE ze_media dep::kissfft)

# Beside the WebRTC audio processing library's canceller on one recording:
# a plain program printing figures (bench/audio/echo_compare.sh records).
pkg_check_modules(webrtc_apm QUIET IMPORTED_TARGET webrtc-audio-processing)
if(TARGET PkgConfig::webrtc_apm)
  add_executable(echo_compare ${CMAKE_CURRENT_LIST_DIR}/echo_compare.cpp)
  target_link_libraries(echo_compare PRIVATE ze_media dep::kissfft dep::fmt PkgConfig::webrtc_apm)
  set_target_properties(echo_compare PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
