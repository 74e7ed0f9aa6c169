ze_fuzz(fuzz_freunde SOURCES ${CMAKE_CURRENT_LIST_DIR}/freunde_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/src/services/freunde_json.cpp ${PROJECT_SOURCE_DIR}/src/services/partners_json.cpp
  ${PROJECT_SOURCE_DIR}/src/common/strict_json.cpp
  LIBS dep::fmt dep::json)
