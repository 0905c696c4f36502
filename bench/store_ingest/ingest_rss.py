#!/usr/bin/env python3
"""Peak resident memory of ingesting a synthetic mzML file through the Python module.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/store_ingest/ingest_rss.py \
        [--sizes-mb 250 1000] [--dir build/bench-ingest] [--keep]

For each size, writes a synthetic run with scripts/gen_mzml.py (kept between runs), then ingests
it in a fresh interpreter into a new store and reports the child's peak RSS, the peak beyond the
file's own size (the ingest reads the whole file into memory) and the time taken.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

CHILD = """
import json, resource, sys, time
import kevrilon
store = kevrilon.Store.open(sys.argv[1])
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
run_id = store.ingest_mzml(sys.argv[2])
seconds = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
spectra = store.runs()[0]["spectrum_count"]
print(json.dumps({"before_kib": before, "peak_kib": peak, "seconds": seconds, "spectra": spectra}))
"""


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--sizes-mb", type=float, nargs="+", default=[250, 1000])
    p.add_argument("--dir", type=Path, default=ROOT / "build" / "bench-ingest")
    p.add_argument("--keep", action="store_true", help="keep the stores afterwards")
    args = p.parse_args()
    args.dir.mkdir(parents=True, exist_ok=True)
    print(f"{'file MB':>8} {'spectra':>8} {'seconds':>8} {'MB/s':>6} {'peak RSS MB':>12} "
          f"{'peak - file MB':>15} {'RSS at open MB':>15}")
    for size in args.sizes_mb:
        mzml = args.dir / f"synthetic-{size:g}mb.mzML"
        if not mzml.exists():
            subprocess.run([sys.executable, str(ROOT / "scripts" / "gen_mzml.py"), str(mzml),
                            "--size-mb", str(size)], check=True, stdout=subprocess.DEVNULL)
        store = args.dir / f"store-{size:g}mb"
        shutil.rmtree(store, ignore_errors=True)
        done = subprocess.run([sys.executable, "-c", CHILD, str(store), str(mzml)],
                              check=True, capture_output=True, text=True)
        r = json.loads(done.stdout)
        file_mb = os.path.getsize(mzml) / 2**20
        peak_mb = r["peak_kib"] / 1024
        print(f"{file_mb:8.0f} {r['spectra']:8d} {r['seconds']:8.1f} {file_mb / r['seconds']:6.0f} "
              f"{peak_mb:12.0f} {peak_mb - file_mb:15.0f} {r['before_kib'] / 1024:15.0f}")
        if not args.keep:
            shutil.rmtree(store, ignore_errors=True)


if __name__ == "__main__":
    main()
