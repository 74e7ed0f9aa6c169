ze_server(relay ${CMAKE_CURRENT_LIST_DIR}/relay.cpp)
target_link_libraries(z-elmora-relay PRIVATE ze_channel ze_common dep::boost dep::openssl dep::json)
