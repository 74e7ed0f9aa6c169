ze_fuzz(fuzz_release_manifest SOURCES ${CMAKE_CURRENT_LIST_DIR}/release_manifest_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/src/services/release.cpp ${PROJECT_SOURCE_DIR}/src/common/strict_json.cpp
  LIBS dep::fmt dep::json)
