ze_bench(texture_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/texture_bench.cpp LIBS ze_ui dep::gl dep::glfw)
