ze_server(update ${CMAKE_CURRENT_LIST_DIR}/update.cpp)
target_link_libraries(z-elmora-update PRIVATE ze_common dep::openssl Threads::Threads)
