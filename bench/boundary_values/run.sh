#!/usr/bin/env bash
# The long run of the check of stored numbers and settings at their edges: every integer field of
# every stored record of the check's tables (legacy, 2.0, 2.1 and 2.2 data files, every index
# kind) at each of 0, 1, 2^31 - 1, 2^31, 2^32 - 1, 2^32, 2^61, 2^62, 2^63 - 1, 2^63 and 2^64 - 1,
# and every setting at its edges, each case in a process of its own (see
# difftest/boundary_driver.cc). About 60,000 cases; a case that crashes, runs past the time limit or allocates past its cap is
# printed as "case ..." and fails the run.
#
#   bench/boundary_values/run.sh [JOBS] [extra driver arguments]   (default 6)
#   BUILD=build/asan bench/boundary_values/run.sh 4 --only manifest
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD:-$root/build/release}
jobs=${1:-6}
shift || true
exec "$build/src/torvo/dataset/torvo_boundary_driver" --jobs "$jobs" "$@"
