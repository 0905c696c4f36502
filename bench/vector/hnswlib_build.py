#!/usr/bin/python3
"""hnswlib's graph build (M 20, ef_construction 150) and recall@10 at ef 64 on the vectors the IVF
build benchmark uses: Fashion-MNIST, or the clustered set written by ivf_build_bench.

usage: hnswlib_build.py <fashion | file written with IVF_BENCH_DUMP> [rows] [threads]
"""
import gzip
import sys
import time

import hnswlib
import numpy as np


def idx_images(path):
    with gzip.open(path, "rb") as f:
        data = f.read()
    n = int.from_bytes(data[4:8], "big")
    d = int.from_bytes(data[8:12], "big") * int.from_bytes(data[12:16], "big")
    return np.frombuffer(data, dtype=np.uint8, offset=16).reshape(n, d).astype(np.float32)


def main():
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    threads = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    if sys.argv[1] == "fashion":
        base = idx_images("/usr/share/datasets/fashion-mnist/train-images-idx3-ubyte.gz")
        queries = idx_images("/usr/share/datasets/fashion-mnist/t10k-images-idx3-ubyte.gz")[:1000]
    else:
        n, d, nq = np.fromfile(sys.argv[1], dtype=np.uint64, count=3)
        data = np.fromfile(sys.argv[1], dtype=np.float32, offset=24).reshape(int(n + nq), int(d))
        base, queries = data[: int(n)], data[int(n) :]
    if rows:
        base = base[:rows]
    index = hnswlib.Index(space="l2", dim=base.shape[1])
    index.init_index(max_elements=base.shape[0], M=20, ef_construction=150)
    index.set_num_threads(threads)
    t = time.time()
    index.add_items(base, np.arange(base.shape[0]))
    build = time.time() - t
    index.set_ef(64)
    labels, _ = index.knn_query(queries, k=10)
    d = ((queries[:, None, :] - base[None, :, :]) ** 2).sum(-1) if base.shape[0] <= 20000 else None
    if d is None:
        truth = []
        norms = (base * base).sum(-1)
        for start in range(0, len(queries), 100):
            q = queries[start : start + 100]
            dist = norms[None, :] - 2.0 * (q @ base.T)
            truth.extend(np.argpartition(dist, 10, axis=1)[:, :10])
        truth = np.array(truth)
    else:
        truth = np.argpartition(d, 10, axis=1)[:, :10]
    hits = sum(len(set(a) & set(b)) for a, b in zip(labels, truth))
    print(f"  hnswlib  build {build:.2f} s ({threads} threads), recall@10 (ef 64) {hits / truth.size:.4f}")


main()
