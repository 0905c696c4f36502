#!/usr/bin/env bash
# IVF index build benchmark: flat, PQ (m 16) and SQ at nlist 256 over Fashion-MNIST and 1 M x 128
# clustered vectors, and HNSW over flat in one partition, at one and eight threads, next to faiss
# and hnswlib (Debian's packages, installed here). Usage: bench/vector/run_ivf_build.sh [rows]
set -euo pipefail
cd "$(dirname "$0")/../.."
for p in libfaiss-dev python3-faiss dataset-fashion-mnist python3-hnswlib; do
  dpkg -s "$p" >/dev/null 2>&1 || apt-get install -y "$p"
done
cmake build/release >/dev/null
cmake --build build/release -j "${JOBS:-4}" -- ivf_build_bench
rows=${1:-0}
for threads in 1 8; do
  for set in fashion clustered; do
    for kind in flat pq sq; do
      TORVO_CPU_THREADS=$threads OMP_NUM_THREADS=$threads \
        build/release/bench/vector/ivf_build_bench "$set" "$kind" "$rows"
    done
  done
  TORVO_CPU_THREADS=$threads OMP_NUM_THREADS=$threads \
    build/release/bench/vector/ivf_build_bench fashion hnsw "$rows"
  /usr/bin/python3 bench/vector/hnswlib_build.py fashion "$rows" "$threads"
done
