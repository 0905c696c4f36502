#!/usr/bin/env python3
"""Small ingests: what an ingest costs beyond reading its file, and a store grown by many of them.

Real files: each file of the real-data folder is ingested into a new store in a fresh process
(timed from `Store.open` to the end of `ingest_mzml`) and read whole by pymzml in another fresh
process; the line per file gives both medians and their ratio.

Many runs: N small synthetic runs (distinct files of --spectra spectra each) are ingested one by
one into one store, with no compaction, and the same N x --spectra spectra once more as one run
into another store. For each N the script then times, warm in one process, `runs()` and a window
of about --window spectra of one run, without and with the default indexes, against the same
window over the one big run.

  python3 bench/e2e/small_ingests.py                          # real files, then N = 1,10,100,1000
  python3 bench/e2e/small_ingests.py --no-real --runs 1,10,200

Needs the module built (`bash scripts/build.sh release kevrilon_py`) and pymzml for the real files.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


# ---------------------------------------------------------------------------------------------
# Workers: each runs in a fresh interpreter and prints one JSON line.


def worker_ingest(store, path):
    import kevrilon

    t0 = time.perf_counter()
    kevrilon.Store.open(store).ingest_mzml(path)
    return {"seconds": time.perf_counter() - t0}


def worker_pymzml(path):
    import pymzml

    t0 = time.perf_counter()
    n = 0
    for scan in pymzml.run.Reader(path):
        if getattr(scan, "ms_level", None) is None:
            continue
        _ = (scan.mz, scan.i, scan.scan_time_in_minutes())
        n += 1
    return {"seconds": time.perf_counter() - t0, "spectra": n}


def worker_ingest_many(store, paths):
    import kevrilon

    s = kevrilon.Store.open(store)
    t0 = time.perf_counter()
    ids = [s.ingest_mzml(p) for p in paths]
    return {"seconds": time.perf_counter() - t0, "run_ids": ids}


def worker_index(store):
    import kevrilon

    kevrilon.Store.open(store).create_default_indexes()
    return {}


def timed(fn, reps):
    fn()
    times = []
    for _ in range(reps):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def worker_queries(store, run_id, window, reps):
    """runs() and a window of `window` spectra from the middle of the run, warm."""
    import kevrilon

    s = kevrilon.Store.open(store)
    rts = sorted(r["rt"] for r in s.query_window(run_id))
    first = max(0, len(rts) // 2 - window // 2)
    lo, hi = rts[first], rts[min(len(rts), first + window) - 1]
    rows = len(s.query_window(run_id, lo, hi))
    return {"runs": timed(s.runs, reps), "window": timed(lambda: s.query_window(run_id, lo, hi), reps),
            "window_rows": rows, "run_count": len(s.runs())}


WORKERS = {name[len("worker_"):]: fn for name, fn in globals().items() if name.startswith("worker_")}


# ---------------------------------------------------------------------------------------------
# Driver.


def run_worker(args, name, *params):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (args.pythonpath, env.get("PYTHONPATH")) if p)
    out = subprocess.run([args.python, os.path.abspath(__file__), "--worker", name, json.dumps(params)],
                         capture_output=True, text=True, env=env)
    if out.returncode != 0:
        raise RuntimeError(f"{name} failed: {out.stderr.strip()[-2000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def real_files(args, work):
    print(f"{'file':<48} {'MB':>6} {'ingest ms':>10} {'pymzml ms':>10} {'pymzml/ingest':>14}", flush=True)
    ratios = []
    for name in sorted(os.listdir(args.mzml_dir)):
        if not name.endswith(".mzML"):
            continue
        path = os.path.join(args.mzml_dir, name)
        ingests = []
        for i in range(args.reps):
            store = os.path.join(work, f"real{i}")
            try:
                ingests.append(run_worker(args, "ingest", store, path)["seconds"])
            except RuntimeError as e:  # a file the store refuses (MS-Numpress arrays, say)
                print(f"{name:<48} skipped: {str(e).splitlines()[-1]}", flush=True)
                ingests = []
                break
            finally:
                shutil.rmtree(store, ignore_errors=True)
        if not ingests:
            continue
        try:
            reads = [run_worker(args, "pymzml", path)["seconds"] for _ in range(args.peer_reps)]
        except RuntimeError as e:
            print(f"{name:<48} {os.path.getsize(path) / 1e6:6.2f} {statistics.median(ingests) * 1e3:10.2f}"
                  f" pymzml fails: {str(e).splitlines()[-1][:60]}", flush=True)
            continue
        ing, read = statistics.median(ingests), statistics.median(reads)
        ratios.append(read / ing)
        print(f"{name:<48} {os.path.getsize(path) / 1e6:6.2f} {ing * 1e3:10.2f} {read * 1e3:10.2f}"
              f" {read / ing:13.2f}x", flush=True)
    if ratios:
        print(f"lowest pymzml/ingest ratio: {min(ratios):.2f}x", flush=True)


def gen(path, spectra, seed):
    subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "gen_mzml.py"), path, "--spectra",
                    str(spectra), "--peaks", "50", "--seed", str(seed)], check=True, capture_output=True)


def many_runs(args, work):
    counts = [int(c) for c in args.runs.split(",") if c]
    files = os.path.join(work, "files")
    os.makedirs(files)
    paths = []
    for i in range(max(counts)):
        paths.append(os.path.join(files, f"run{i:04d}.mzML"))
        gen(paths[-1], args.spectra, i + 1)
    print(f"{'runs':>6} {'ingest ms/run':>14} {'runs() ms':>10} {'window ms':>10} {'indexed':>8}"
          f" {'runs() idx':>10} | {'one run: window ms':>18} {'indexed':>8}", flush=True)
    for n in counts:
        store = os.path.join(work, f"many{n}")
        big = os.path.join(work, f"big{n}.mzML")
        one = os.path.join(work, f"one{n}")
        many = run_worker(args, "ingest_many", store, paths[:n])
        gen(big, n * args.spectra, 1)
        big_id = run_worker(args, "ingest_many", one, [big])["run_ids"][0]
        run_id = many["run_ids"][n // 2]
        q = run_worker(args, "queries", store, run_id, args.window, args.query_reps)
        b = run_worker(args, "queries", one, big_id, args.window, args.query_reps)
        run_worker(args, "index", store)
        run_worker(args, "index", one)
        qi = run_worker(args, "queries", store, run_id, args.window, args.query_reps)
        bi = run_worker(args, "queries", one, big_id, args.window, args.query_reps)
        assert q["run_count"] == n and q["window_rows"] == b["window_rows"], (q, b)
        print(f"{n:6d} {many['seconds'] / n * 1e3:14.2f} {q['runs'] * 1e3:10.3f} {q['window'] * 1e3:10.3f}"
              f" {qi['window'] * 1e3:8.3f} {qi['runs'] * 1e3:10.3f} | {b['window'] * 1e3:18.3f}"
              f" {bi['window'] * 1e3:8.3f}   ({q['window_rows']} spectra)", flush=True)
        shutil.rmtree(store)
        shutil.rmtree(one)
        os.remove(big)


def main(argv):
    if argv and argv[0] == "--worker":
        print(json.dumps(WORKERS[argv[1]](*json.loads(argv[2]))), flush=True)
        return 0
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--real", dest="real", action="store_true", default=True)
    p.add_argument("--no-real", dest="real", action="store_false", help="skip the real files")
    p.add_argument("--no-many", dest="many", action="store_false", default=True,
                   help="skip the many-runs store")
    p.add_argument("--mzml-dir", default=os.environ.get("KEVRILON_MZML_DIR",
                                                         os.path.join(ROOT, "..", "shared", "data", "mzml")))
    p.add_argument("--runs", default="1,10,100,200,1000", help="run counts of the many-runs store")
    p.add_argument("--spectra", type=int, default=30, help="spectra per small run (default 30)")
    p.add_argument("--window", type=int, default=30, help="spectra per window (default 30)")
    p.add_argument("--reps", type=int, default=5, help="fresh-process ingests per file (default 5)")
    p.add_argument("--query-reps", type=int, default=200,
                   help="timed repetitions of each warm query, whose median is shown (default 200)")
    p.add_argument("--peer-reps", type=int, default=3, help="pymzml reads per file (default 3)")
    p.add_argument("--python", default="/usr/bin/python3", help="the interpreter the module is built for")
    p.add_argument("--pythonpath", default=os.path.join(ROOT, "build", "release", "python"))
    args = p.parse_args(argv)
    work = tempfile.mkdtemp(prefix="small-ingests-")
    try:
        if args.real and os.path.isdir(args.mzml_dir):
            real_files(args, work)
        if args.many:
            many_runs(args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
