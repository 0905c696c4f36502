#!/usr/bin/env bash
# Random batches through the data file writers of every version, invalid ones among them, over
# many seeds in parallel slices: every batch taken reads back, every refused one leaves nothing,
# no file is finished that does not read back (RandomWrites in torvo_file_round_trip_test).
#
#   bench/mixed_writes/run.sh [FIRST] [COUNT] [JOBS] [BUILD_DIR]
#   (defaults: 0 20000 4 build/release; build the target torvo_file_round_trip_test)
# Each slice's output goes to $OUT (default /tmp/mixed_writes), one file per slice; the failing
# seeds and the totals are printed at the end. Exits 1 when a seed failed.
set -euo pipefail
first=${1:-0}
count=${2:-20000}
jobs=${3:-4}
build=${4:-build/release}
out=${OUT:-/tmp/mixed_writes}
program="$build/src/torvo/file/testing/torvo_file_round_trip_test"
[[ -x "$program" ]] || { echo "no $program: build the target torvo_file_round_trip_test" >&2; exit 2; }
mkdir -p "$out"
slice=$(( (count + jobs - 1) / jobs ))
pids=()
for ((j = 0; j < jobs; ++j)); do
  a=$((first + j * slice))
  n=$slice
  (( a + n > first + count )) && n=$((first + count - a))
  (( n <= 0 )) && continue
  echo "slice $j: seeds $a..$((a + n - 1))"
  TORVO_MIXED_WRITE_FIRST_SEED=$a TORVO_MIXED_WRITE_SEEDS=$n \
    "$program" --gtest_filter='RandomWrites.*' > "$out/slice-$j.txt" 2>&1 &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
grep -h -A1 'FAIL seed' "$out"/slice-*.txt | cut -c1-600 || true
awk '/^cases/ {c += $2; b += $4; r += $6; e += $9; s += $11; f += $13}
     END {printf "cases %d batches %d refused %d (by encoders %d) spent %d failed %d\n", c, b, r, e, s, f}' \
  "$out"/slice-*.txt
exit $status
