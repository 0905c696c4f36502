#!/usr/bin/env bash
# The long run of the random checks of full-text options: indexes in every language with drawn
# analyses, workers, memory and TORVO_FTS_* settings searched with drawn limits, WAND factors,
# masks and allow-list percentages, JSON documents searched by their triples, and partly
# indexed tables scanned with filters; each check again under the allow-list percentages the
# process reads once; then the vector builds under each shuffle setting.
#
#   bench/fts_options/run.sh [SEEDS] [START]      (default 3000 1; build/release)
#   BUILD=build/asan bench/fts_options/run.sh 200
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD:-$root/build/release}
seeds=${1:-3000}
start=${2:-1}
index_binary="$build/src/torvo/index/torvo_index_test"
dataset_binary="$build/src/torvo/dataset/torvo_dataset_test"
status=0
for percent in default 0 100 18446744073709551615; do
  settings=(-u TORVO_FLAT_SEARCH_PERCENT_THRESHOLD)
  [ "$percent" = default ] || settings=(TORVO_FLAT_SEARCH_PERCENT_THRESHOLD="$percent")
  echo "== allow-list percentage $percent"
  env "${settings[@]}" TORVO_FTS_OPTIONS_SEEDS="$seeds" TORVO_FTS_OPTIONS_START="$start" \
    "$index_binary" --gtest_filter='FullTextOptionsRandom.*' | grep -E '^searched|FAILED|Failure' \
    || true
  [ "${PIPESTATUS[0]}" = 0 ] || status=1
  # A scan seed takes about as long as an index one; half the seeds.
  env "${settings[@]}" TORVO_FTS_SCAN_OPTIONS_SEEDS=$(( (seeds + 1) / 2 )) \
    TORVO_FTS_SCAN_OPTIONS_START="$start" \
    "$dataset_binary" --gtest_filter='FullTextScanOptionsRandom.*' | grep -E '^searched|FAILED|Failure' \
    || true
  [ "${PIPESTATUS[0]}" = 0 ] || status=1
done
echo "== vector builds under each shuffle"
bash "$root/src/torvo/dataset/index/vector_builds_under_shuffles.sh" "$dataset_binary" \
  $(( (seeds + 99) / 100 )) || status=1
exit $status
