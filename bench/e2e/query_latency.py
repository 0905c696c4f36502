#!/usr/bin/env python3
"""Per-query latency of Store.query_window on one indexed store: the fixed cost every answer pays.

  python3 bench/e2e/query_latency.py FILE.mzML [--store DIR] [--share 0.001] [--reps 200]

Ingests FILE into DIR (default: a folder under build/) and builds the default indexes when DIR
holds no store yet, then answers random windows of the given share of the run's retention-time
range, with and without ms_level, and prints median and 95th-percentile latency and the calling
thread's CPU time. Run it under
`perf record -g` to see where a query's time goes.
"""

import argparse
import os
import random
import statistics
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.dirname(__file__))

from compare import find_pythonpath  # noqa: E402


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("mzml")
    p.add_argument("--store", default=os.path.join(ROOT, "build", "bench-query-latency", "store"))
    p.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    p.add_argument("--share", type=float, default=0.001)
    p.add_argument("--reps", type=int, default=200)
    p.add_argument("--seed", type=int, default=7)
    args = p.parse_args()
    sys.path.insert(0, find_pythonpath(args.build))
    import kevrilon

    fresh = not os.path.isdir(args.store)
    store = kevrilon.Store.open(args.store)
    if fresh:
        store.ingest_mzml(args.mzml)
        store.create_default_indexes()
    run = store.runs()[0]
    run_id = run["run_id"]
    rts = [r["rt"] for r in store.query_window(run_id) if r["rt"] is not None]
    lo, hi = min(rts), max(rts)
    width = (hi - lo) * args.share
    rng = random.Random(args.seed)
    for level in (None, 2):
        times, cpu, rows = [], [], []
        for _ in range(args.reps):
            start = lo + rng.random() * (hi - lo - width)
            t, c = time.perf_counter(), time.thread_time()
            rows.append(len(store.query_window(run_id, start, start + width, level)))
            times.append(time.perf_counter() - t)
            cpu.append(time.thread_time() - c)
        times.sort()
        # The calling thread's CPU time moves less than wall time on a busy machine.
        print(f"share {args.share:g} ms_level {level or 'any'}: median {statistics.median(times) * 1e3:.3f} ms,"
              f" p95 {times[int(0.95 * (len(times) - 1))] * 1e3:.3f} ms,"
              f" calling thread CPU median {statistics.median(cpu) * 1e3:.3f} ms, rows median {statistics.median(rows):g}")


if __name__ == "__main__":
    main()
