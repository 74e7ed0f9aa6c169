# What the stand-ins share: their listening socket and one HTTP request per
# plain connection.
add_library(ze_standin STATIC ${CMAKE_CURRENT_LIST_DIR}/httpserve.cpp ${CMAKE_CURRENT_LIST_DIR}/listen.cpp)
target_include_directories(ze_standin PUBLIC ${PROJECT_SOURCE_DIR}/servers)
target_link_libraries(ze_standin PUBLIC ze_common dep::boost)
