#!/usr/bin/env bash
# The database layer's random checks over many seeds, in parallel slices of its test program.
#
#   bench/torvodb_random/run.sh CHECK [FIRST] [COUNT] [JOBS] [BUILD_DIR]
#   CHECK: consistency | catalog | bases | storage_options | caller_code | external_blob |
#          slow_store
#   (defaults: 0 2000 4 build/release; build the target torvodb_test first)
# Each slice's output goes to $OUT (default /tmp/torvodb_random_CHECK), one file per slice; a slice
# that failed or whose process ended abnormally is named at the end. Exits 1 when one did.
# The consistency check sleeps between its steps (about 0.3 s a seed); the slow-store check's
# store waits up to 5 ms before each call.
set -euo pipefail
check=${1:?"name a check: consistency, catalog, bases, storage_options, caller_code, external_blob or slow_store"}
first=${2:-0}
count=${3:-2000}
jobs=${4:-4}
build=${5:-build/release}
case "$check" in
  consistency) filter='ConsistencyRandomTest.*'; variable=TORVODB_CONSISTENCY_SEEDS ;;
  catalog) filter='CatalogRandomTest.*'; variable=TORVODB_CATALOG_SEEDS ;;
  bases) filter='BasesRandomTest.*'; variable=TORVODB_BASES_SEEDS ;;
  storage_options) filter='StorageOptionsRandomTest.*'; variable=TORVODB_STORAGE_OPTIONS_SEEDS ;;
  caller_code) filter='CallerCodeRandomTest.*'; variable=TORVODB_CALLER_CODE_SEEDS ;;
  external_blob) filter='ExternalBlobRandomTest.*'; variable=TORVODB_EXTERNAL_BLOB_SEEDS ;;
  slow_store) filter='SlowStoreRandomTest.*'; variable=TORVODB_SLOW_STORE_SEEDS ;;
  *) echo "unknown check: $check" >&2; exit 2 ;;
esac
out=${OUT:-/tmp/torvodb_random_$check}
program="$build/src/torvodb/torvodb_test"
[[ -x "$program" ]] || { echo "no $program: build the target torvodb_test" >&2; exit 2; }
mkdir -p "$out"
slice=$(( (count + jobs - 1) / jobs ))
pids=()
for (( j = 0; j < jobs; ++j )); do
  start=$(( first + j * slice ))
  n=$(( slice < first + count - start ? slice : first + count - start ))
  (( n > 0 )) || break
  env "$variable=$start:$n" "$program" --gtest_filter="$filter" >"$out/slice_$start.txt" 2>&1 &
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
echo "$check: seeds $first..$(( first + count - 1 )) in $jobs slices: $([[ $failed == 0 ]] && echo all passed || echo some failed)"
exit "$failed"
