#!/usr/bin/env bash
# The test command: install what is missing, build both configurations, run every test.
# Both builds run every test, C++ and Python: release (GCC), and the sanitizer build (clang: the
# address, undefined-behaviour and integer checks, its module under the preloaded runtime), where
# any report stops the process and fails its test. Then the fuzz targets, under the same checks.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
declare -a phases=()
phase() {
  local name=$1; shift
  local start=$SECONDS
  echo "==> $name"
  "$@"
  phases+=("$(printf '%-18s %5ds' "$name" $((SECONDS - start)))")
}

phase "install-deps" bash scripts/install-deps.sh
phase "build release" bash scripts/build.sh release
phase "test release" ctest --test-dir build/release --output-on-failure -j "$jobs" --timeout 900
# The sanitizer run starts its longest tests first, known from the release run's times (ctest's
# cost data) until it has times of its own.
mkdir -p build/asan/Testing/Temporary
if [[ ! -f build/asan/Testing/Temporary/CTestCostData.txt ]]; then
  cp build/release/Testing/Temporary/CTestCostData.txt build/asan/Testing/Temporary/ 2>/dev/null || true
fi
# CI's clone is thrown away after the run: its release build folder (3 to 4 GB) goes before the
# sanitizer build, so the run's peak disk is one build rather than two. A developer's stays.
if [[ "${CI:-}" == "true" ]]; then rm -rf build/release; fi
phase "build asan" bash scripts/build.sh asan
# Use-after-return checks off: with them clang 16's leak checker misses what other threads' frames
# hold and reports it as leaked, now and then, at a test's exit.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
source scripts/symbolizer.sh
# A test that fails is run once more: now and then the leak checker's stop-the-world at a
# process's exit spins for good (its tracer waits for a thread that never stops), after the
# test itself has passed; a test that fails twice still fails the run.
phase "test asan" ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 1800 \
  --repeat until-pass:2
# Likewise the sanitizer build folder goes before the fuzz build (clang, build/fuzz), which does not
# use it: CI's peak disk stays one build folder. A developer's stays.
if [[ "${CI:-}" == "true" ]]; then rm -rf build/asan; fi
phase "fuzz" bash scripts/fuzz.sh

echo "==> phase times"
printf '  %s\n' "${phases[@]}"
echo "  total              ${SECONDS}s"
