#!/usr/bin/env bash
# The long run of the random sequences against SQLite: plain, with concurrent steps, with
# indexes under random names, with every table in legacy data files (also with concurrent
# steps) and with values only deleted rows hold under computed and retyped columns on every
# layout, each drawing the write, compaction, index-merge and cleanup
# settings off their defaults (each failing seed printed shrunk).
#
#   bench/random_sequences/run.sh [SEEDS] [START] [JOBS]   (default 2000 1 4; build/release)
#   BUILD=build/asan bench/random_sequences/run.sh 200
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD:-$root/build/release}
seeds=${1:-2000}
start=${2:-1}
jobs=${3:-4}
script="$root/src/torvo/dataset/difftest/random_sequences.py"
driver="$build/src/torvo/dataset/torvo_mutate_driver"
status=0
python3 "$script" "$driver" --seeds "$seeds" --start "$start" --jobs "$jobs" || status=1
python3 "$script" "$driver" --seeds "$seeds" --start "$start" --jobs "$jobs" \
  --concurrent 0.3 || status=1
python3 "$script" "$driver" --seeds "$seeds" --start "$start" --jobs "$jobs" \
  --index-names || status=1
python3 "$script" "$driver" --seeds "$seeds" --start "$start" --jobs "$jobs" \
  --version legacy || status=1
python3 "$script" "$driver" --seeds "$seeds" --start "$start" --jobs "$jobs" \
  --version legacy --concurrent 0.3 || status=1
for layout in legacy 2.0 2.1 2.2; do
  python3 "$script" "$driver" --seeds "$seeds" --start "$start" --jobs "$jobs" \
    --deleted-values --version "$layout" || status=1
done
exit $status
