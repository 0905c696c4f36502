#!/usr/bin/env bash
# The random check of failing and throwing caller code (data sources, progress callbacks,
# embedding functions) over many seeds, in parallel slices of the database layer's test program.
#
#   bench/caller_code/run.sh [FIRST] [COUNT] [JOBS] [BUILD_DIR]
#   (defaults: 0 5000 4 build/release; build the target torvodb_test first)
# Each slice's output goes to $OUT (default /tmp/caller_code_random), one file per slice; a slice
# that failed or whose process ended abnormally is named at the end. Exits 1 when one did.
set -euo pipefail
first=${1:-0}
count=${2:-5000}
jobs=${3:-4}
build=${4:-build/release}
out=${OUT:-/tmp/caller_code_random}
program="$build/src/torvodb/torvodb_test"
[[ -x "$program" ]] || { echo "no $program: build the target torvodb_test" >&2; exit 2; }
mkdir -p "$out"
slice=$(( (count + jobs - 1) / jobs ))
pids=()
for (( j = 0; j < jobs; ++j )); do
  start=$(( first + j * slice ))
  n=$(( slice < first + count - start ? slice : first + count - start ))
  (( n > 0 )) || break
  TORVODB_CALLER_CODE_SEEDS="$start:$n" "$program" \
    --gtest_filter='CallerCodeRandomTest.*' >"$out/slice_$start.txt" 2>&1 &
  pids+=("$!:$start:$n")
done
failed=0
for entry in "${pids[@]}"; do
  IFS=: read -r pid start n <<<"$entry"
  rc=0
  wait "$pid" || rc=$?
  if (( rc != 0 )); then
    echo "seeds $start..$(( start + n - 1 )): failed (exit $rc), see $out/slice_$start.txt"
    grep -m 5 "seed [0-9]*" "$out/slice_$start.txt" || true
    failed=1
  fi
done
echo "seeds $first..$(( first + count - 1 )) in $jobs slices: $([[ $failed == 0 ]] && echo all passed || echo some failed)"
exit "$failed"
