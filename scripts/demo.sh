#!/usr/bin/env bash
# The main job: build, generate a synthetic mzML run, read it into the store's record batches,
# write them as a data file under build/demo/, open it again and query a retention-time window
# from it. Pass your own file as the first argument to use it instead:
#   bash scripts/demo.sh [--data-file PATH] [FILE.mzML [RT_MIN RT_MAX [MS_LEVEL]]]
# The data file goes to build/demo/<mzML name>.torvo unless --data-file names another path.
set -euo pipefail
cd "$(dirname "$0")/.."
options=()
if [[ ${1:-} == --data-file ]]; then
  [[ $# -ge 2 ]] || { echo "--data-file needs a path" >&2; exit 2; }
  options=(--data-file "$2")
  shift 2
fi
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
build/release/examples/kevrilon_mzml_window "${options[@]}" "$file" "${window[@]}"
