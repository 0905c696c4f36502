#!/usr/bin/env python3
"""Peak anonymous resident memory and time of `ingest_mzml`, one fresh process per ingest.

The parent samples the child's RssAnon (private memory, not the file's page cache) from
/proc/PID/status every millisecond while the child opens a new store and ingests the file, and
prints one line per file: its size, the median seconds and MB/s of the ingests and the highest
peak RssAnon among them.

  python3 bench/e2e/ingest_memory.py FILE.mzML [FILE.mzML ...] [--reps 3]
  scripts/gen_mzml.py /tmp/run.mzML --size-mb 1000   # a synthetic file to measure with

Needs the module built (`bash scripts/build.sh release kevrilon_py`); --pythonpath names another
build's python folder.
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


def worker(store, path):
    import kevrilon

    t0 = time.perf_counter()
    kevrilon.Store.open(store).ingest_mzml(path)
    print(json.dumps({"seconds": time.perf_counter() - t0}), flush=True)


def status_kb(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError):
        pass
    return None


def measure(python, pythonpath, path):
    store = tempfile.mkdtemp(prefix="ingest-memory-", dir=os.path.dirname(os.path.abspath(path)))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (pythonpath, env.get("PYTHONPATH")) if p)
    try:
        proc = subprocess.Popen([python, os.path.abspath(__file__), "--worker", store, path],
                                stdout=subprocess.PIPE, env=env, text=True)
        peak_anon = 0
        while proc.poll() is None:
            kb = status_kb(proc.pid, "RssAnon")
            if kb is not None:
                peak_anon = max(peak_anon, kb)
            time.sleep(0.001)
        out = proc.stdout.read()
        if proc.returncode != 0:
            raise RuntimeError(f"the ingest of {path} failed with exit code {proc.returncode}")
        result = json.loads(out.strip().splitlines()[-1])
        result["rss_anon_mb"] = peak_anon / 1024.0
        return result
    finally:
        shutil.rmtree(store, ignore_errors=True)


def main(argv):
    if len(argv) >= 1 and argv[0] == "--worker":
        worker(argv[1], argv[2])
        return 0
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("files", nargs="+")
    p.add_argument("--reps", type=int, default=3, help="ingests per file (default 3)")
    p.add_argument("--python", default="/usr/bin/python3", help="the interpreter the module is built for")
    p.add_argument("--pythonpath", default=os.path.join(ROOT, "build", "release", "python"))
    args = p.parse_args(argv)
    print(f"{'file':<28} {'MB':>8} {'seconds':>8} {'MB/s':>8} {'peak RssAnon MB':>16}")
    for path in args.files:
        mb = os.path.getsize(path) / 1e6
        runs = [measure(args.python, args.pythonpath, path) for _ in range(args.reps)]
        secs = statistics.median(r["seconds"] for r in runs)
        anon = max(r["rss_anon_mb"] for r in runs)
        print(f"{os.path.basename(path):<28} {mb:8.1f} {secs:8.3f} {mb / secs:8.1f} {anon:16.1f}",
              flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
