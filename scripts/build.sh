#!/usr/bin/env bash
# Configure and build one configuration: release (optimised, assertions on), asan, or intcheck
# (clang's integer checks).
#   scripts/build.sh [release|asan|intcheck] [ninja targets...]
# Warnings are errors in the GCC builds (release, asan).
set -euo pipefail
cd "$(dirname "$0")/.."
config=${1:-release}
shift || true
case "$config" in
  # Line tables only (-g1): stacks, profiles and breakpoints by line, at about a third less
  # compile time than full debug info (-g); configure by hand with -g to see local variables.
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithAsserts "-DCMAKE_CXX_FLAGS_RELWITHASSERTS=-O2 -g1"
                  "-DCMAKE_C_FLAGS_RELWITHASSERTS=-O2 -g1") ;;
  # GCC 12 at -O1 warns falsely that std::function inside <regex> may be used uninitialized.
  # Line tables only (-g1): enough for the sanitizers' stack traces, and the sanitizer build's
  # statically linked test binaries take about a third less disk than with full debug info.
  asan) flags=(-DCMAKE_BUILD_TYPE=RelWithAsserts -DKEVRILON_SANITIZE=ON -DKEVRILON_BUILD_BENCH=OFF
               "-DCMAKE_CXX_FLAGS_RELWITHASSERTS=-O1 -g1 -Wno-maybe-uninitialized"
               "-DCMAKE_C_FLAGS_RELWITHASSERTS=-O1 -g1") ;;
  # clang's integer checks (CMakeLists.txt, KEVRILON_INTCHECK): a wrap, a narrowing or a sign
  # change in the project's code stops the process with its site. INTCHECK_RECOVER=1 reports each
  # site and goes on instead, to collect every site of a run (build folder build/intcheck-recover).
  # Warnings are errors in the GCC builds; clang's own extra ones are reported but do not stop
  # this one, as in the fuzz build.
  intcheck) export CC=clang-16 CXX=clang++-16
            flags=(-DCMAKE_BUILD_TYPE=RelWithAsserts -DKEVRILON_INTCHECK=ON -DKEVRILON_BUILD_BENCH=OFF
                   "-DCMAKE_CXX_FLAGS_RELWITHASSERTS=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHASSERTS=-O1 -g1")
            if [[ "${INTCHECK_RECOVER:-0}" == 1 ]]; then
              config=intcheck-recover
              flags+=(-DKEVRILON_INTCHECK_RECOVER=ON)
            else
              flags+=(-DKEVRILON_INTCHECK_RECOVER=OFF)
            fi ;;
  *) echo "unknown configuration: $config (release, asan or intcheck)" >&2; exit 2 ;;
esac
if [[ "$config" == intcheck* ]]; then flags+=(-DKEVRILON_WERROR=OFF); else flags+=(-DKEVRILON_WERROR=ON); fi
# Configured every time (quick when nothing changed), so a changed flag reaches an old build folder.
cmake -S . -B "build/$config" -G Ninja "${flags[@]}" >/dev/null
cmake --build "build/$config" -j "${JOBS:-$(nproc)}" -- "$@"
