ze_bench(meetframe_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/meetframe_bench.cpp LIBS ze_meetui dep::gl dep::glfw)
