ze_fuzz(fuzz_meetsig SOURCES ${CMAKE_CURRENT_LIST_DIR}/meetsig_fuzz.cpp ${PROJECT_SOURCE_DIR}/src/meet/meetsig.cpp
  ${PROJECT_SOURCE_DIR}/src/common/strict_json.cpp ${PROJECT_SOURCE_DIR}/src/common/utf8.cpp
  LIBS dep::fmt dep::json)
