#!/usr/bin/env bash
# Random round trips of data files over many seeds, in parallel slices, each slice under other
# writer settings that the environment carries (dictionary decisions, page and mini-block sizes).
#
#   bench/roundtrip/stress.sh [FIRST] [COUNT] [JOBS] [BUILD_DIR]
#   (defaults: 0 4000 4 build/release; the program is bench/roundtrip/torvo_round_trip_stress)
# Each slice's output goes to $OUT (default /tmp/round_trip_stress), one file per slice; the
# failing seeds (with their shrunk cases) and the total are printed at the end. Exits 1 when a
# case failed.
set -euo pipefail
first=${1:-0}
count=${2:-4000}
jobs=${3:-4}
build=${4:-build/release}
out=${OUT:-/tmp/round_trip_stress}
program="$build/bench/roundtrip/torvo_round_trip_stress"
[[ -x "$program" ]] || { echo "no $program: build the target torvo_round_trip_stress" >&2; exit 2; }
mkdir -p "$out"
settings=(
  ""
  "TORVO_DICT_ENCODING_THRESHOLD=1"
  "TORVO_DICT_ENCODING_THRESHOLD=1000000"
  "TORVO_ENCODING_DICT_TOO_SMALL=1 TORVO_ENCODING_DICT_DIVISOR=1"
  "TORVO_ENCODING_DICT_SIZE_RATIO=1 TORVO_ENCODING_DICT_MAX_CARDINALITY=10"
  "TORVO_BINARY_MINIBLOCK_CHUNK_SIZE=512"
  "TORVO_FILE_WRITER_MAX_PAGE_BYTES=2048"
  "TORVO_READ_CACHE_REPETITION_INDEX=true"
)
slice=$(( (count + jobs - 1) / jobs ))
pids=()
for ((j = 0; j < jobs; ++j)); do
  a=$((first + j * slice))
  b=$((a + slice - 1))
  (( b >= first + count )) && b=$((first + count - 1))
  (( a > b )) && continue
  env_text=${settings[$((j % ${#settings[@]}))]}
  echo "slice $j: seeds $a..$b ${env_text:-(defaults)}"
  (
    # A hung case ends the program with 3 after its HANG line: go on from the next seed.
    from=$a
    : > "$out/slice-$j.txt"
    while (( from <= b )); do
      rc=0
      # shellcheck disable=SC2086
      env $env_text "$program" "$from" "$b" >> "$out/slice-$j.txt" 2>&1 || rc=$?
      (( rc == 3 )) || exit $rc
      from=$(( $(grep '^HANG seed' "$out/slice-$j.txt" | tail -1 | sed -E 's/HANG seed ([0-9]+).*/\1/') + 1 ))
    done
  ) &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
grep -h -A3 '^FAIL' "$out"/slice-*.txt || true
grep -h '^HANG' "$out"/slice-*.txt | cut -c1-400 || true
awk '/^cases/ {c += $2; r += $4; x += $6; f += $8} /^HANG/ {h += 1}
     END {printf "cases %d read %d refused %d failed %d hung %d\n", c + h, r, x, f, h}' "$out"/slice-*.txt
exit $status
