#!/usr/bin/env python3
"""Many ingests into one store from one process: resident memory and time per ingest as it grows.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/store_ingest/many_ingests.py \
        [--runs 1000] [--every 200] [--size-mb 1] [--same-file] [--dir build/bench-many]

Writes one synthetic run of about --size-mb with scripts/gen_mzml.py (kept between runs), then
ingests it --runs times into a new store. Each ingest reads it through a hard link of its own
name, so each one stores a new run (the run id follows the path), as a stream of different files
would; --same-file ingests the one path every time, which adds another copy of one run each time.
At every --every ingests it prints the process's resident memory and the mean time of an ingest
since the last checkpoint, beside the mean of the first 100, in wall time and in the process's
CPU time (all its threads), which a busy machine disturbs less.
"""

import argparse
import ctypes
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def heap_mb():
    """What the C heap has handed out and not had back (glibc's mallinfo2), or nan elsewhere."""
    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except (AttributeError, OSError):
        return float("nan")
    mallinfo2.restype = _Mallinfo2
    info = mallinfo2()
    return (info.uordblks + info.hblkhd) / 2**20


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--runs", type=int, default=1000)
    p.add_argument("--every", type=int, default=200)
    p.add_argument("--size-mb", type=float, default=1.0)
    p.add_argument("--same-file", action="store_true", help="ingest one path every time")
    p.add_argument("--dir", type=Path, default=ROOT / "build" / "bench-many")
    p.add_argument("--keep", action="store_true", help="keep the store afterwards")
    args = p.parse_args()
    import kevrilon

    args.dir.mkdir(parents=True, exist_ok=True)
    mzml = args.dir / f"synthetic-{args.size_mb:g}mb.mzML"
    if not mzml.exists():
        subprocess.run([sys.executable, str(ROOT / "scripts" / "gen_mzml.py"), str(mzml),
                        "--size-mb", str(args.size_mb)], check=True, stdout=subprocess.DEVNULL)
    store_dir = args.dir / "store"
    links = args.dir / "links"
    shutil.rmtree(store_dir, ignore_errors=True)
    shutil.rmtree(links, ignore_errors=True)
    links.mkdir()
    store = kevrilon.Store.open(str(store_dir))
    print(f"{'ingests':>8} {'RSS MB':>8} {'heap MB':>8} {'ms/ingest':>10} {'/ first 100':>12} "
          f"{'CPU ms':>7} {'/ first 100':>12} {'store MB':>9}", flush=True)
    times = []
    cpu = []
    since = 0
    for i in range(1, args.runs + 1):
        if args.same_file:
            path = mzml
        else:
            path = links / f"run-{i:06d}.mzML"
            os.link(mzml, path)
        start = time.perf_counter()
        cpu_start = time.process_time()
        store.ingest_mzml(str(path))
        took = time.perf_counter() - start
        cpu.append(time.process_time() - cpu_start)
        if not args.same_file:
            path.unlink()
        times.append(took)
        if i % args.every == 0 or i == args.runs:
            mean = sum(times[since:]) / (i - since)
            first_100 = sum(times[:100]) / 100 if i >= 100 else None
            ratio = f"{mean / first_100:12.2f}" if first_100 else f"{'':>12}"
            cpu_mean = sum(cpu[since:]) / (i - since)
            cpu_first = sum(cpu[:100]) / 100 if i >= 100 else None
            cpu_ratio = f"{cpu_mean / cpu_first:12.2f}" if cpu_first else f"{'':>12}"
            size = sum(f.stat().st_size for f in store_dir.rglob("*") if f.is_file()) / 2**20
            print(f"{i:8d} {rss_mb():8.0f} {heap_mb():8.0f} {mean * 1e3:10.1f} {ratio} "
                  f"{cpu_mean * 1e3:7.1f} {cpu_ratio} {size:9.0f}", flush=True)
            since = i
    spectra = sum(r["spectrum_count"] for r in store.runs())
    print(f"{len(store.runs())} runs listed, {spectra} spectra", flush=True)
    del store
    shutil.rmtree(links, ignore_errors=True)
    if not args.keep:
        shutil.rmtree(store_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
