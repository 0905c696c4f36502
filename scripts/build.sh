#!/usr/bin/env bash
# Configure and build one configuration: release (optimised, assertions on) or asan.
#   scripts/build.sh [release|asan] [ninja targets...]
# Warnings are errors in both.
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
  *) echo "unknown configuration: $config (release or asan)" >&2; exit 2 ;;
esac
flags+=(-DKEVRILON_WERROR=ON)
# Configured every time (quick when nothing changed), so a changed flag reaches an old build folder.
cmake -S . -B "build/$config" -G Ninja "${flags[@]}" >/dev/null
cmake --build "build/$config" -j "${JOBS:-$(nproc)}" -- "$@"
