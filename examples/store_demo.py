#!/usr/bin/env python3
"""The user's road through a store: open it, ingest one mzML file, query a retention-time window
and list the runs.

  PYTHONPATH=build/release/python python3 examples/store_demo.py STORE FILE.mzML \
      [RT_MIN RT_MAX [MS_LEVEL]]
"""

import os
import sys
import time

import kevrilon


def fmt(value, pattern):
    """`value` formatted by `pattern`, or a dash as wide as the pattern asks."""
    if value is not None:
        return format(value, pattern)
    width = "".join(c for c in pattern.split(".")[0] if c.isdigit())
    return "-".rjust(int(width or 1))


def main(argv):
    if len(argv) not in (2, 4, 5):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    store_path, mzml = argv[0], argv[1]
    rt_min = float(argv[2]) if len(argv) > 2 else None
    rt_max = float(argv[3]) if len(argv) > 3 else None
    ms_level = int(argv[4]) if len(argv) > 4 else None

    try:
        return road(store_path, mzml, rt_min, rt_max, ms_level)
    except OSError as e:  # store and reader failures: their text says what went wrong
        print(f"\nerror: {e}", file=sys.stderr)
        return 1


def road(store_path, mzml, rt_min, rt_max, ms_level):
    store = kevrilon.Store.open(store_path)
    print(f"store   {store!r}")
    size_mb = os.path.getsize(mzml) / 1e6 if os.path.isfile(mzml) else 0.0
    # The ingest is one call that returns when the whole file is stored: say what is going on
    # before it starts, so a large file does not look like a hang.
    print(f"ingest  {mzml} ({size_mb:.1f} MB) ...", end="", flush=True)
    start = time.perf_counter()
    run_id = store.ingest_mzml(mzml)
    seconds = time.perf_counter() - start
    print(f" done in {seconds:.1f} s ({size_mb / max(seconds, 1e-9):.0f} MB/s), run {run_id}")

    start = time.perf_counter()
    store.create_default_indexes()
    print(f"indexes built in {time.perf_counter() - start:.1f} s")

    start = time.perf_counter()
    rows = store.query_window(run_id, rt_min, rt_max, ms_level)
    seconds = time.perf_counter() - start
    window = f"rt {fmt(rt_min, 'g')}..{fmt(rt_max, 'g')} s, ms level {fmt(ms_level, 'd')}"
    print(f"\nwindow  {window}: {len(rows)} spectra in {seconds * 1000:.0f} ms")
    print(f"  {'scan':>7} {'level':>5} {'rt (s)':>9} {'peaks':>6} {'tic':>11} {'precursor':>10}"
          f"  native id")
    for row in rows[:10]:
        print(f"  {row['scan_num']:>7} {row['ms_level']:>5} {fmt(row['rt'], '9.2f')}"
              f" {len(row['mz']):>6} {fmt(row['tic'], '11.4g')} {fmt(row['precursor_mz'], '10.4f')}"
              f"  {row['native_id'] or '-'}")
    if len(rows) > 10:
        print(f"  ... and {len(rows) - 10} more")

    print("\nruns")
    for run in store.runs():
        print(f"  {run['run_id']}  {run['spectrum_count']} spectra (MS1 {run['ms1_count']},"
              f" MSn {run['ms2_count']}), {len(store.chromatograms(run['run_id']))}"
              f" chromatograms, instrument {run['instrument'] or '-'}, from {run['source_path']}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
