# Side by side with two VNC servers: a plain program that starts everything
# itself and prints a table (not a Google Benchmark).
add_executable(peer_bench ${CMAKE_CURRENT_LIST_DIR}/peer_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/rfb_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/relay_rate.cpp)
target_link_libraries(peer_bench PRIVATE ze_common ze_channel dep::fmt dep::x11 Threads::Threads)
set_target_properties(peer_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
add_dependencies(peer_bench z-elmora z-elmora-relay z-elmora-stun)
