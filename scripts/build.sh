#!/usr/bin/env bash
# Configure and build one configuration: release (optimised, assertions on) or asan.
#   scripts/build.sh [release|asan] [ninja targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
config=${1:-release}
shift || true
case "$config" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithAsserts) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=RelWithAsserts -DKEVRILON_SANITIZE=ON -DKEVRILON_BUILD_BENCH=OFF
               "-DCMAKE_CXX_FLAGS_RELWITHASSERTS=-O1 -g" "-DCMAKE_C_FLAGS_RELWITHASSERTS=-O1 -g") ;;
  *) echo "unknown configuration: $config (release or asan)" >&2; exit 2 ;;
esac
if [[ ! -f build/$config/build.ninja ]]; then
  cmake -S . -B "build/$config" -G Ninja "${flags[@]}" >/dev/null
fi
cmake --build "build/$config" -j "${JOBS:-$(nproc)}" -- "$@"
