#!/usr/bin/env bash
# The main job: build, generate a synthetic mzML run, read it into the store's record batches
# and query a retention-time window. Pass your own file as the first argument to use it instead:
#   bash scripts/demo.sh [FILE.mzML [RT_MIN RT_MAX [MS_LEVEL]]]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release kevrilon_mzml_window >/dev/null
if [[ $# -ge 1 ]]; then
  file=$1; shift
  window=("$@")
else
  mkdir -p build/demo
  file=build/demo/synthetic.mzML
  [[ -f $file ]] || python3 scripts/gen_mzml.py "$file" --spectra 20000 --peaks 400
  window=(300 360 2)
fi
build/release/examples/kevrilon_mzml_window "$file" "${window[@]}"
