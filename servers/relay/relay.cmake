ze_server(relay ${CMAKE_CURRENT_LIST_DIR}/relay.cpp ${CMAKE_CURRENT_LIST_DIR}/accounts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/friends.cpp)
target_link_libraries(z-elmora-relay PRIVATE ze_standin ze_channel ze_common dep::boost dep::openssl dep::json)
