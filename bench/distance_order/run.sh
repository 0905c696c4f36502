#!/usr/bin/env bash
# The long run of the random distance-order check: rows and queries holding zeros, infinities
# and NaN under every float metric, single vectors and several per row, through the exact search
# (against a brute-force oracle) and through IVF_FLAT, IVF_PQ and IVF_HNSW_FLAT indexes with a
# full refine. The indexed part runs a quarter of the seeds, each under every kind and metric.
#
#   bench/distance_order/run.sh [SEEDS] [START]      (default 2000 1; build/release)
#   BUILD=build/asan bench/distance_order/run.sh 200
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD:-$root/build/release}
TORVO_DISTANCE_ORDER_SEEDS=${1:-2000} TORVO_DISTANCE_ORDER_START=${2:-1} \
  exec "$build/src/torvo/dataset/torvo_dataset_test" --gtest_filter='DistanceOrderRandom.*'
