#!/usr/bin/env bash
# The main job: build the release configuration and run the example program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release kevrilon_version >/dev/null
build/release/examples/kevrilon_version
