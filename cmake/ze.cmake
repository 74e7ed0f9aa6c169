# ze_subsystem(NAME [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...]): one static
# library, by default from every .cpp in the calling folder (main.cpp
# excepted, it belongs to the executable). DEPS are what its public headers
# need; PRIVATE_DEPS only its sources.
function(ze_subsystem name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(A_SOURCES)
    list(TRANSFORM A_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    set(srcs ${A_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  endif()
  if(srcs)
    add_library(ze_${name} STATIC ${srcs})
    target_include_directories(ze_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(ze_${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  else()
    add_library(ze_${name} INTERFACE)
    target_include_directories(ze_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(ze_${name} INTERFACE ${A_DEPS} ${A_PRIVATE_DEPS})
  endif()
endfunction()

# Test executables leave out the debug info of everything they link: it made
# them most of the build tree's size and their links slow, and a failing test
# names its file and line without it. The sanitizer tree keeps line tables for the
# sanitizers' reports; -DZE_TEST_DEBUG_INFO=ON keeps it for a debugger.
option(ZE_TEST_DEBUG_INFO "Keep the debug info in test executables" OFF)
function(ze_test_debug_info name)
  if(NOT ZE_TEST_DEBUG_INFO AND NOT ZE_SANITIZE)
    target_link_options(${name} PRIVATE -Wl,--strip-debug)
  endif()
endfunction()

# ze_test(NAME SOURCES ... LIBS ... [LABELS ...] [SOAK FILTER]): one GoogleTest
# executable. Label "unit" runs in the sanitizer build too; "e2e" only in the
# main build. SOAK is a GoogleTest filter (Suite.Name:...) of its cases that
# run for minutes: they get the label "soak" in place of LABELS (one label:
# the test listing cannot pass on two), and scripts/test runs them after
# every other test.
function(ze_test name)
  cmake_parse_arguments(A "" "TIMEOUT;SOAK" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  # The sanitizer tree runs only unit tests: the others are defined (so
  # later calls naming them still work) but neither built nor registered.
  if(ZE_SANITIZE AND NOT "unit" IN_LIST A_LABELS)
    add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_LIBS} ze_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} ze_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  ze_test_debug_info(${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  # Unoptimised, instrumented code runs several times slower: exhaustive
  # conversion checks and interop cases that start encoders took over two
  # minutes under the sanitizer on a loaded machine.
  if(ZE_SANITIZE)
    math(EXPR A_TIMEOUT "${A_TIMEOUT} * 3")
  endif()
  # Listing the tests starts the executable: under a sanitizer on a busy
  # machine that takes well over the default 5 s, and a timeout there fails
  # the whole run.
  if(NOT A_SOAK)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
      PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
    return()
  endif()
  # Two listings of one executable that split its cases: each case is
  # registered once, with or without the soak label.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_FILTER "-${A_SOAK}"
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_FILTER "${A_SOAK}"
    PROPERTIES LABELS soak TIMEOUT ${A_TIMEOUT})
endfunction()
