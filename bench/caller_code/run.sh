#!/usr/bin/env bash
# The random checks of failing and throwing caller code (data sources, progress callbacks,
# embedding functions, commit handlers, client stores, namespaces) over many seeds, in parallel
# slices of the database layer's test program.
#
#   bench/caller_code/run.sh [FIRST] [COUNT] [JOBS] [BUILD_DIR]
#   (defaults: 0 5000 4 build/release; build the target torvodb_test first)
# Each slice's output goes to $OUT (default /tmp/caller_code_random); see bench/torvodb_random.
set -euo pipefail
OUT=${OUT:-/tmp/caller_code_random} exec "$(dirname "$0")/../torvodb_random/run.sh" caller_code \
  "${1:-0}" "${2:-5000}" "${3:-4}" "${4:-build/release}"
