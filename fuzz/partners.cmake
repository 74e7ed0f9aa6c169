ze_fuzz(fuzz_partners SOURCES ${CMAKE_CURRENT_LIST_DIR}/partners_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/src/services/partners_json.cpp ${PROJECT_SOURCE_DIR}/src/common/strict_json.cpp
  LIBS dep::fmt dep::json)
