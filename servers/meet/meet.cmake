ze_server(meet ${CMAKE_CURRENT_LIST_DIR}/meet.cpp)
target_link_libraries(z-elmora-meet PRIVATE ze_standin ze_channel ze_common dep::boost dep::openssl dep::json)
