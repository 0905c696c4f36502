#!/usr/bin/env bash
# Builds only the libFuzzer targets (clang; the address, undefined-behaviour and integer checks,
# as in the sanitizer build; FUZZ_INTCHECK=OFF leaves the integer checks out) and runs them all
# at once for a bounded time. An address or undefined-behaviour report fails a target; an
# integer-check site an input reaches is listed and the target goes on.
#   FUZZ_SECONDS (default 45) per target; each target has its own log in build/fuzz/<name>.log
#   and one "ok" or "FAILED" line here. The phase ends within about FUZZ_SECONDS + 60 s.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-45}
# Integer-check reports are built to go on (CMakeLists.txt): each is printed once and listed
# below; every other report stops its target, which fails the phase.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=0:print_stacktrace=1}
source scripts/symbolizer.sh
if ! command -v clang++-16 >/dev/null; then
  echo "fuzz: clang++-16 not found; skipping"
  exit 0
fi
# Warnings are errors in the GCC builds; clang's extra ones (tag mismatches and the like) are
# reported here but do not stop the fuzzing.
# Optimised, with line tables for the reports' stacks: an unoptimised target runs about a
# fourteenth of the inputs in the same time.
CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithAsserts \
  "-DCMAKE_CXX_FLAGS_RELWITHASSERTS=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHASSERTS=-O1 -g1" \
  -DKEVRILON_FUZZ=ON "-DKEVRILON_FUZZ_INTCHECK=${FUZZ_INTCHECK:-ON}" -DKEVRILON_WERROR=OFF >/dev/null
cmake --build build/fuzz -j "${JOBS:-$(nproc)}" --target kev_fuzzers

declare -A pids=()
while IFS='|' read -r bin corpus; do
  [[ -z "$bin" ]] && continue
  name=$(basename "$bin")
  (
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    [[ -n "$corpus" && -d "$corpus" ]] && cp -r "$corpus"/. "$work"/
    # The outer timeout only catches a target that stops honouring -max_total_time (a hang).
    timeout --kill-after=10 $((seconds + 50)) "$bin" -max_total_time="$seconds" \
      -rss_limit_mb=4096 -print_final_stats=0 -artifact_prefix="build/fuzz/$name-" "$work"
  ) >"build/fuzz/$name.log" 2>&1 &
  pids[$name]=$!
done < build/fuzz/fuzzers.txt

status=0
for name in $(printf '%s\n' "${!pids[@]}" | sort); do
  if wait "${pids[$name]}"; then
    echo "fuzz: $name ok ($(grep -E '^(#[0-9]+|Done)' "build/fuzz/$name.log" | tail -1 | cut -c1-60))"
    # An integer site this run's inputs reached: reported for sorting, with its input's stack.
    if grep -q ' runtime error: ' "build/fuzz/$name.log"; then
      echo "fuzz: $name reached integer-check sites not yet sorted (the run goes on):"
      grep -A4 ' runtime error: ' "build/fuzz/$name.log" | head -n 60 | sed "s/^/  $name: /"
    fi
  else
    echo "fuzz: $name FAILED (log build/fuzz/$name.log)"
    # The report itself (the sanitizer's stacks, the input in base64), since a CI clone and its
    # logs are gone once the run ends.
    sed -n '/^==[0-9]*==\| runtime error: \|^ERROR: libFuzzer\|^SUMMARY: /,$p' "build/fuzz/$name.log" | head -n 300 |
      sed "s/^/  $name: /"
    status=1
  fi
done
exit $status
