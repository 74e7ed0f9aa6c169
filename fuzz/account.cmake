ze_fuzz(fuzz_account_replies SOURCES ${CMAKE_CURRENT_LIST_DIR}/account_replies_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/src/services/account_json.cpp ${PROJECT_SOURCE_DIR}/src/services/partners_json.cpp
  ${PROJECT_SOURCE_DIR}/src/common/strict_json.cpp
  LIBS dep::fmt dep::json)
