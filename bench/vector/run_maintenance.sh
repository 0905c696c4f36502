#!/usr/bin/env bash
# IVF_PQ optimize (+10 % rows) and remap next to a rebuild and faiss's IndexIVFPQ add.
# Usage: bench/vector/run_maintenance.sh [rows] [dim]
set -euo pipefail
cd "$(dirname "$0")/../.."
dpkg -s libfaiss-dev >/dev/null 2>&1 || apt-get install -y libfaiss-dev
cmake build/release >/dev/null
cmake --build build/release -j "${JOBS:-4}" -- ivf_maintenance_bench
for threads in 1 8; do
  TORVO_CPU_THREADS=$threads OMP_NUM_THREADS=$threads \
    build/release/bench/vector/ivf_maintenance_bench "${1:-1000000}" "${2:-32}"
done
