#!/usr/bin/env bash
# The long run of the random index-name tests: indexes under random names through every
# maintenance path, checked against SQLite and with the indexes off (each failing seed printed
# shrunk), then the vector kinds named like the other vector column, checked against the exact
# search.
#
#   bench/index_names/run.sh [SEEDS] [START] [JOBS]      (default 2000 1 4; build/release)
#   BUILD=build/asan bench/index_names/run.sh 200
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD:-$root/build/release}
seeds=${1:-2000}
start=${2:-1}
jobs=${3:-4}
status=0
python3 "$root/src/torvo/dataset/difftest/random_sequences.py" \
  "$build/src/torvo/dataset/torvo_mutate_driver" --index-names --seeds "$seeds" --start "$start" \
  --jobs "$jobs" || status=1
# Every vector kind runs each seed: a tenth of the seeds keeps the two parts alike in time.
TORVO_VECTOR_NAMES_SEEDS=$(( (seeds + 9) / 10 )) TORVO_VECTOR_NAMES_START=$start \
  "$build/src/torvo/dataset/torvo_dataset_test" \
  --gtest_filter='VectorNamedIndexTest.*' || status=1
exit $status
