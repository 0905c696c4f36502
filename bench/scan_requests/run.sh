#!/usr/bin/env bash
# The long run of the random scan requests: random tables (fragments, deletes, NULLs, NaN, -0,
# empty texts, dates; data-file versions 0.1, 2.0 and 2.1; stable row ids on and off; scalar
# indexes) answering random requests (projections, expressions, aggregates, filters on columns
# and row ids, orderings, limits, offsets, system columns, deleted rows, fragment subsets, batch,
# read-ahead, buffer, materialization and reader settings), each answer checked against the
# exact model of difftest/scan_requests.py. A failing seed is run again alone with its input
# kept: scan_requests.py DRIVER --seeds 1 --start SEED --keep DIR.
#
#   bench/scan_requests/run.sh [SEEDS] [START] [JOBS] [REQUESTS]   (default 20000 1000 4 40)
#   BUILD=build/asan bench/scan_requests/run.sh 2000
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD:-$root/build/release}
seeds=${1:-20000}
start=${2:-1000}
jobs=${3:-4}
requests=${4:-40}
exec python3 "$root/src/torvo/dataset/difftest/scan_requests.py" \
  "$build/src/torvo/dataset/torvo_scan_request_driver" --seeds "$seeds" --start "$start" \
  --jobs "$jobs" --requests "$requests"
