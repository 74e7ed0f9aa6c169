# The window at rest and beside a session window: a plain program that starts
# its own X servers, relay and windows and prints what they cost.
find_package(GTest REQUIRED)
add_executable(window_rest_bench ${CMAKE_CURRENT_LIST_DIR}/window_rest_bench.cpp)
target_link_libraries(window_rest_bench PRIVATE ze_testsupport ze_channel GTest::gtest dep::x11 Threads::Threads)
target_include_directories(window_rest_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/channel)
set_target_properties(window_rest_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
add_dependencies(window_rest_bench z-elmora z-elmora-relay)
