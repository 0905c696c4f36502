#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
#   FUZZ_SECONDS (default 60) per target.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
if ! command -v clang++-16 >/dev/null; then
  echo "fuzz: clang++-16 not found; skipping"
  exit 0
fi
if [[ ! -f build/fuzz/build.ninja ]]; then
  CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithAsserts \
    -DKEVRILON_FUZZ=ON >/dev/null
fi
cmake --build build/fuzz -j "${JOBS:-$(nproc)}"
status=0
while IFS='|' read -r bin corpus; do
  [[ -z "$bin" ]] && continue
  name=$(basename "$bin")
  work=$(mktemp -d)
  [[ -n "$corpus" && -d "$corpus" ]] && cp -r "$corpus"/. "$work"/
  echo "fuzz: $name for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -rss_limit_mb=4096 -print_final_stats=0 \
      -artifact_prefix="build/fuzz/$name-" "$work" >"build/fuzz/$name.log" 2>&1; then
    echo "fuzz: $name FAILED (log build/fuzz/$name.log)"; tail -40 "build/fuzz/$name.log"; status=1
  else
    grep -E '^(#[0-9]+|Done)' "build/fuzz/$name.log" | tail -1 || true
  fi
  rm -rf "$work"
done < build/fuzz/fuzzers.txt
exit $status
