#!/usr/bin/env bash
# The long run of the random check of accepted writes: thousands of seeds of adds, updates and
# merge inserts with schema-breaking batches mixed in, then the same with valid rows that hold
# a null struct on every seed (data-file versions from 2.1; the test command gives them to half
# its 2.1 seeds).
#
#   bench/accepted_writes/run.sh [SEEDS] [START]   (default 3000 0)
#   BUILD=build/asan bench/accepted_writes/run.sh 300
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD:-$root/build/release}
seeds=${1:-3000}
start=${2:-0}
test="$build/src/torvo/dataset/torvo_dataset_test"
filter=--gtest_filter=AcceptedWritesRandom.*
status=0
ACCEPTED_WRITES_SEEDS=$seeds ACCEPTED_WRITES_START=$start ACCEPTED_WRITES_VERBOSE=1 \
  "$test" "$filter" || status=1
ACCEPTED_WRITES_SEEDS=$seeds ACCEPTED_WRITES_START=$start ACCEPTED_WRITES_VERBOSE=1 \
  ACCEPTED_WRITES_NULL_STRUCTS=1 "$test" "$filter" || status=1
exit $status
