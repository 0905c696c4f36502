# kev_add_library(<target> SOURCES ... [DEPS ...])
#   One static library per package; includes are rooted at src/ (and at the
#   generated-code root for protobuf/flatbuffers headers).
function(kev_add_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${KEVRILON_SRC_ROOT} ${KEVRILON_GEN_ROOT})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# kev_add_test(<target> SOURCES ... [DEPS ...])
#   One GoogleTest binary per package, each test case registered with CTest.
function(kev_add_test target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT KEVRILON_BUILD_TESTS)
    return()
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} kev_testing GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "KEVRILON_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# kev_add_benchmark(<target> SOURCES ... [DEPS ...]): Google Benchmark binary, never run by ctest.
function(kev_add_benchmark target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark_main)
endfunction()
