#!/usr/bin/env bash
# The worker check's vector builds under each shuffle a process can be set to: the
# partition-file shuffler, and shuffle batches of one byte, of the largest size and of 0 (the
# default). Every run must pass, and every build must hold the rows of the build with the
# default shuffle in each partition, in the same order (their digests equal).
#
#   vector_builds_under_shuffles.sh TEST_BINARY [SEEDS]      (default 2)
set -u
test_binary=$1
seeds=${2:-2}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
status=0
run() {
  local name=$1
  shift
  if ! env "$@" TORVO_WORKER_BUILDS_SEEDS="$seeds" TORVO_WORKER_BUILDS_DIGESTS=1 \
      "$test_binary" --gtest_filter='WorkerBuildsRandom.Vector*' >"$out/$name.txt" 2>&1; then
    echo "the vector builds failed under $*:" >&2
    grep -E 'Failure|FAILED' -A4 "$out/$name.txt" | head -40 >&2
    status=1
  fi
  grep '^digest ' "$out/$name.txt" >"$out/$name.digests"
}
run default -u TORVO_LEGACY_SHUFFLER -u TORVO_SHUFFLE_BATCH_BYTES
if [ ! -s "$out/default.digests" ]; then
  echo "the default run printed no digest" >&2
  exit 1
fi
i=0
for setting in TORVO_LEGACY_SHUFFLER=1 TORVO_LEGACY_SHUFFLER=TRUE TORVO_SHUFFLE_BATCH_BYTES=1 \
    TORVO_SHUFFLE_BATCH_BYTES=18446744073709551615 TORVO_SHUFFLE_BATCH_BYTES=0; do
  i=$((i + 1))
  run "setting$i" -u TORVO_LEGACY_SHUFFLER -u TORVO_SHUFFLE_BATCH_BYTES "$setting"
  if ! diff "$out/default.digests" "$out/setting$i.digests" >&2; then
    echo "the vector builds under $setting differ from those under the default shuffle" >&2
    status=1
  fi
done
echo "$(wc -l <"$out/default.digests") vector builds compared under $i shuffle settings"
exit $status
