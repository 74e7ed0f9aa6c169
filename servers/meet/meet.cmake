# The media half of the stand-in meeting server, a library so that the
# capacity benchmark runs the same code.
add_library(ze_meetmedia STATIC ${CMAKE_CURRENT_LIST_DIR}/forward.cpp ${CMAKE_CURRENT_LIST_DIR}/mediaport.cpp)
target_include_directories(ze_meetmedia PUBLIC ${PROJECT_SOURCE_DIR}/servers)
target_link_libraries(ze_meetmedia PUBLIC ze_rtc ze_standin ze_common dep::boost dep::json PRIVATE dep::fmt)

ze_server(meet ${CMAKE_CURRENT_LIST_DIR}/meet.cpp)
target_link_libraries(z-elmora-meet PRIVATE ze_meetmedia ze_standin ze_channel ze_common dep::boost dep::openssl dep::json)
