#!/usr/bin/env bash
# The long run of the random searches over tables with stable row ids and without: every search
# kind, prefiltered and post-filtered, with the scalar index used and not, through deletes,
# updates, appends and compactions, against brute force over a full scan. The seeds run in
# slices over several processes; each wrong answer is printed with its seed and the table's
# story, and one seed is run again alone with SEEDS=1 START=<seed>.
#
#   bench/stable_row_ids/run.sh [SEEDS] [START] [JOBS]      (default 4000 0 4; build/release)
#   BUILD=build/asan bench/stable_row_ids/run.sh 400
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD:-$root/build/release}
seeds=${1:-4000}
start=${2:-0}
jobs=${3:-4}
slice=$(( (seeds + jobs - 1) / jobs ))
status=0
pids=()
for (( j = 0; j < jobs; j++ )); do
  from=$(( start + j * slice ))
  n=$(( seeds - j * slice ))
  (( n > slice )) && n=$slice
  (( n <= 0 )) && break
  STABLE_ROW_ID_SEARCH_START=$from STABLE_ROW_ID_SEARCH_SEEDS=$n \
    "$build/src/torvo/dataset/torvo_dataset_test" \
    --gtest_filter='StableRowIdSearch.RandomSearchesAgreeWithBruteForce' \
    > "${TMPDIR:-/tmp}/stable_row_ids.$$.$j.log" 2>&1 &
  pids+=($!)
done
for (( j = 0; j < ${#pids[@]}; j++ )); do
  wait "${pids[$j]}" || status=1
  log="${TMPDIR:-/tmp}/stable_row_ids.$$.$j.log"
  grep -E "searches over|^seed " "$log"
  rm -f "$log"
done
exit $status
