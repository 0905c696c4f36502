#!/usr/bin/env bash
# The long run of the several-handles check: thousands of seeds of 2-4 handles (threads or
# processes) writing, compacting, pruning and checking out one table at once, with longer
# scripts than the test command's, then with prunes that never overlap a write, through a
# directory namespace, and without prunes (the split that tells a fault of versions going from
# one of the writes themselves), and with prunes that take recent unreferenced files too (also
# with the table reached as a file-object-store:// URI).
#
#   bench/several_handles/run.sh [SEEDS] [START] [JOBS] [STEPS]   (default 2000 0 6 40)
#   BUILD=build/asan bench/several_handles/run.sh 200
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD:-$root/build/release}
seeds=${1:-2000}
start=${2:-0}
jobs=${3:-6}
steps=${4:-40}
driver="$build/src/torvodb/torvo_handles_driver"
script="$root/src/torvodb/difftest/several_handles.py"
status=0
python3 "$script" "$driver" --seeds "$seeds" --start "$start" --jobs "$jobs" --steps "$steps" ||
  status=1
# Prunes that never overlap another handle's write: what the first run finds beyond these is a
# prune inside a commit's attempt (a removal between a commit's look at the versions and its
# put, which the version lock is there to rule out).
python3 "$script" "$driver" --seeds "$seeds" --start "$start" --jobs "$jobs" --steps "$steps" \
  --exclusive-prunes || status=1
# Every handle through a directory namespace, which records the versions it is asked for.
python3 "$script" "$driver" --seeds "$seeds" --start "$start" --jobs "$jobs" --steps "$steps" \
  --namespace || status=1
# Prunes that also take unreferenced files however recent: a write's files until its commit,
# which must then be refused rather than name a file that is gone. Index builds and updates
# run among the writes: every index of the latest version has its files and answers as a plain
# read.
python3 "$script" "$driver" --seeds "$seeds" --start "$start" --jobs "$jobs" --steps "$steps" \
  --delete-unverified || status=1
# The same through the object-store client's way to the directory (file-object-store://).
python3 "$script" "$driver" --seeds "$seeds" --start "$start" --jobs "$jobs" --steps "$steps" \
  --delete-unverified --file-object-store || status=1
python3 "$script" "$driver" --seeds "$(( (seeds + 3) / 4 ))" --start "$start" --jobs "$jobs" \
  --steps "$steps" --no-prune || status=1
exit $status
