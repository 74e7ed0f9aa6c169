ze_server(stun ${CMAKE_CURRENT_LIST_DIR}/stun.cpp)
