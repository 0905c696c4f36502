#!/usr/bin/env bash
# Builds and runs the vector benchmark next to faiss (Debian's libfaiss-dev, installed here and
# nowhere else). Usage: bench/vector/run.sh [threads] [section]   (default 8 threads, every section)
set -euo pipefail
cd "$(dirname "$0")/../.."
if ! dpkg -s libfaiss-dev >/dev/null 2>&1; then
  apt-get install -y libfaiss-dev
fi
threads=${1:-8}
if [[ ! -f build/release/build.ninja ]]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithAsserts >/dev/null
else
  cmake build/release >/dev/null   # pick faiss up if it was just installed
fi
cmake --build build/release -j "${JOBS:-4}" -- vector_bench
TORVO_CPU_THREADS=$threads OMP_NUM_THREADS=$threads build/release/bench/vector/vector_bench "${@:2}"
