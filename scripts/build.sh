#!/usr/bin/env bash
# Configure and build one configuration: release (GCC; optimised, assertions on) or asan (clang:
# the address, undefined-behaviour and integer checks in one build).
#   scripts/build.sh [release|asan] [ninja targets...]
# Warnings are errors in the release build; clang's extra ones are reported but do not stop the
# asan build, as in the fuzz build.
set -euo pipefail
cd "$(dirname "$0")/.."
config=${1:-release}
shift || true
case "$config" in
  # Line tables only (-g1): stacks, profiles and breakpoints by line, at about a third less
  # compile time than full debug info (-g); configure by hand with -g to see local variables.
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithAsserts "-DCMAKE_CXX_FLAGS_RELWITHASSERTS=-O2 -g1"
                  "-DCMAKE_C_FLAGS_RELWITHASSERTS=-O2 -g1" -DKEVRILON_WERROR=ON) ;;
  # A report of any check stops the process with its site, so the test fails. The integer checks
  # (CMakeLists.txt, KEVRILON_INTCHECK) find a wrap, a narrowing or a sign change in the project's
  # code. INTCHECK_RECOVER=1 builds build/asan-recover instead, where an undefined-behaviour or
  # integer report is printed and the process goes on, to collect every site of a run (run its
  # tests with UBSAN_OPTIONS=halt_on_error=0, or through scripts/intcheck_collect.py); an address
  # report still stops it. `intcheck`, the integer checks' build of old, is now this one.
  # Line tables only (-g1): enough for the reports' stacks, and the statically linked test
  # binaries take about a third less disk than with full debug info.
  asan|intcheck)
    export CC=clang-16 CXX=clang++-16
    config=asan
    flags=(-DCMAKE_BUILD_TYPE=RelWithAsserts -DKEVRILON_SANITIZE=ON -DKEVRILON_INTCHECK=ON
           -DKEVRILON_BUILD_BENCH=OFF -DKEVRILON_WERROR=OFF
           "-DCMAKE_CXX_FLAGS_RELWITHASSERTS=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHASSERTS=-O1 -g1")
    if [[ "${INTCHECK_RECOVER:-0}" == 1 ]]; then
      config=asan-recover
      flags+=(-DKEVRILON_INTCHECK_RECOVER=ON)
    else
      flags+=(-DKEVRILON_INTCHECK_RECOVER=OFF)
    fi
    # A folder configured for GCC by an older script: its cache names the other compiler.
    if grep -qs '^CMAKE_CXX_COMPILER:.*g++' "build/$config/CMakeCache.txt"; then
      rm -rf "build/$config/CMakeCache.txt" "build/$config/CMakeFiles"
    fi ;;
  *) echo "unknown configuration: $config (release or asan)" >&2; exit 2 ;;
esac
# Configured every time (quick when nothing changed), so a changed flag reaches an old build folder.
cmake -S . -B "build/$config" -G Ninja "${flags[@]}" >/dev/null
cmake --build "build/$config" -j "${JOBS:-$(nproc)}" -- "$@"
