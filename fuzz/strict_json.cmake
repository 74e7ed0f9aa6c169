ze_fuzz(fuzz_strict_json SOURCES ${CMAKE_CURRENT_LIST_DIR}/strict_json_fuzz.cpp ${PROJECT_SOURCE_DIR}/src/common/strict_json.cpp
  LIBS dep::fmt dep::json)
