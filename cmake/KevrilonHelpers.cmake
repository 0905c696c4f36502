# kev_add_library(<target> SOURCES ... [DEPS ...])
#   One static library per package; includes are rooted at src/ (and at the
#   generated-code root for protobuf/flatbuffers headers).
function(kev_add_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${KEVRILON_SRC_ROOT} ${KEVRILON_GEN_ROOT})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  # Each function in a section of its own, so that the Python module's link can place the
  # functions a first query runs next to each other (src/kevrilon/py/CMakeLists.txt). The
  # sanitizer and fuzz builds do not order their code and keep the plain sections.
  if(NOT KEVRILON_SANITIZE AND NOT KEVRILON_FUZZ)
    target_compile_options(${target} PRIVATE -ffunction-sections)
  endif()
endfunction()

# kev_add_test(<target> SOURCES ... [DEPS ...])
#   One GoogleTest binary per package, each test case registered with CTest.
function(kev_add_test target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT KEVRILON_BUILD_TESTS)
    return()
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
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

# kev_add_fuzzer(<target> SOURCES ... [DEPS ...] [CORPUS <dir>])
#   A libFuzzer entry point (LLVMFuzzerTestOneInput). In the fuzz configuration
#   (KEVRILON_FUZZ, clang) it links libFuzzer and is listed in fuzzers.txt for
#   scripts/fuzz.sh; in the other builds it links a replay driver and runs once
#   over its seed corpus as a test, so the harness stays compiled and checked.
function(kev_add_fuzzer target)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(KEVRILON_FUZZ)
    add_executable(${target} ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE ${ARG_DEPS})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY KEVRILON_FUZZERS "$<TARGET_FILE:${target}>|${ARG_CORPUS}")
    set_property(GLOBAL APPEND PROPERTY KEVRILON_FUZZ_TARGETS ${target})
  elseif(KEVRILON_BUILD_TESTS)
    add_executable(${target} ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE ${ARG_DEPS} kev_fuzz_replay)
    add_test(NAME ${target}_replay COMMAND ${target} ${ARG_CORPUS})
  endif()
endfunction()
