#!/usr/bin/env bash
# The long run of the random check of index builds on several threads: full-text builds on
# several workers against one worker and a brute-force BM25, n-gram builds against one thread,
# and every vector kind built twice from the same centroids. The vector builds then run again
# with one CPU thread, and the rows each partition holds (the whole files of the flat kinds) must
# be those of the run with every thread.
#
#   bench/worker_builds/run.sh [SEEDS] [START]      (default 300 1; build/release)
#   BUILD=build/asan bench/worker_builds/run.sh 40
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD:-$root/build/release}
seeds=${1:-300}
start=${2:-1}
test_binary="$build/src/torvo/dataset/torvo_dataset_test"
status=0
export TORVO_WORKER_BUILDS_SEEDS=$seeds TORVO_WORKER_BUILDS_START=$start
"$test_binary" --gtest_filter='WorkerBuildsRandom.FullText*:WorkerBuildsRandom.NGram*' || status=1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# The vector part takes about ten times as long a seed: a tenth of the seeds.
vector_seeds=$(( (seeds + 9) / 10 ))
TORVO_WORKER_BUILDS_SEEDS=$vector_seeds TORVO_WORKER_BUILDS_DIGESTS=1 \
  "$test_binary" --gtest_filter='WorkerBuildsRandom.Vector*' >"$out/many.txt" || status=1
TORVO_WORKER_BUILDS_SEEDS=$vector_seeds TORVO_WORKER_BUILDS_DIGESTS=1 TORVO_CPU_THREADS=1 \
  "$test_binary" --gtest_filter='WorkerBuildsRandom.Vector*' >"$out/one.txt" || status=1
grep '^digest ' "$out/many.txt" >"$out/many.digests"
grep '^digest ' "$out/one.txt" >"$out/one.digests"
if ! diff "$out/many.digests" "$out/one.digests"; then
  echo "vector builds on one CPU thread differ from builds on every thread" >&2
  status=1
fi
echo "$(wc -l <"$out/many.digests") vector builds compared across thread counts"
exit $status
