#!/usr/bin/env bash
# The long run of the random checks of search options and of vectors written with NaN: probe
# counts, refine factors, distance bounds, indexed-only searches, k beyond the rows, filters before
# and after, batch sizes and the distance column over every index kind and float metric (against
# brute force); then adds with the NaN check on and off, searched with batch limits, timeouts and
# indexed-only searches.
#
#   bench/vector_options/run.sh [SEEDS] [START]      (default 3000 0; build/release)
#   BUILD=build/asan bench/vector_options/run.sh 200
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD:-$root/build/release}
seeds=${1:-3000}
start=${2:-0}
status=0
VECTOR_OPTIONS_SEEDS=$seeds VECTOR_OPTIONS_START=$start \
  "$build/src/torvo/dataset/torvo_dataset_test" --gtest_filter='VectorOptionsRandom.*' || status=1
VECTOR_WRITE_SEEDS=$seeds VECTOR_WRITE_START=$start \
  "$build/src/torvodb/torvodb_test" --gtest_filter='VectorWriteRandom.*' || status=1
exit $status
