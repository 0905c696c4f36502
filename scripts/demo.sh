#!/usr/bin/env bash
# The main job, in Python: build the module, generate a synthetic mzML run, open a store under
# build/demo/, ingest the run, print a retention-time window query and the run listing. Pass
# your own file (and optionally a window) to use it instead:
#   bash scripts/demo.sh [FILE.mzML [RT_MIN RT_MAX [MS_LEVEL]]]
# Each run starts from a new, empty demo store (build/demo/store).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release kevrilon_py >/dev/null
mkdir -p build/demo
if [[ $# -ge 1 ]]; then
  file=$1; shift
  window=("$@")
else
  file=build/demo/synthetic.mzML
  [[ -f $file ]] || python3 scripts/gen_mzml.py "$file" --spectra 20000 --peaks 400
  window=(300 360 2)
fi
rm -rf build/demo/store
PYTHONPATH=build/release/python /usr/bin/python3 examples/store_demo.py build/demo/store "$file" \
  "${window[@]}"
