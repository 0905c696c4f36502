"""Stress of the store's writers against kills and races, outside the test suite.

  PYTHONPATH=build/release/python python3 bench/store_faults/stress.py FILE.mzML \
      [--kills 500] [--races 200] [--jobs 4] [--dir /tmp/x]

kills: a first ingest of FILE into a new store, killed (SIGKILL) at a random moment of its run;
then the store must open, list only runs whose rows it holds, and take a further ingest of FILE
giving one listed copy more, with all its rows.
races: 2 or 4 processes ingesting FILE at once (half into a new store, half beside another run);
every ingest must return the run id (or fail with a clear error), and the listed copies must
equal the stored ones.
Prints the counts of each outcome; exits 1 when any round is inconsistent or wedged.
"""

import argparse
import concurrent.futures
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import kevrilon

INGEST = """
import sys
import kevrilon
store = kevrilon.Store.open(sys.argv[1])
print("ready", flush=True)
if sys.argv[3] == "wait":
    sys.stdin.readline()
try:
    print("done", store.ingest_mzml(sys.argv[2]), flush=True)
except OSError as e:
    print("failed", e, flush=True)
"""


def start(store, path, wait):
    return subprocess.Popen([sys.executable, "-c", INGEST, store, path, "wait" if wait else "go"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


def check(store_path):
    """Listed copies against stored rows, per run: None when consistent, else what differs."""
    store = kevrilon.Store.open(store_path)
    listed = {}
    for run in store.runs():
        listed.setdefault(run["run_id"], []).append(run)
    for run_id, runs in listed.items():
        rows = len(store.query_window(run_id))
        want = sum(r["spectrum_count"] for r in runs)
        if rows != want:
            return f"{run_id}: {len(runs)} listed copies of {want} spectra, {rows} rows"
        if len(store.chromatograms(run_id)) % len(runs) != 0:
            return f"{run_id}: chromatograms are no whole copies"
    return None


def unfinished_tables(store_path):
    """The store's table directories without a committed version."""
    out = []
    for entry in os.listdir(store_path) if os.path.isdir(store_path) else []:
        versions = os.path.join(store_path, entry, "_versions")
        if entry.endswith(".torvo") and not (os.path.isdir(versions) and any(
                name.endswith(".manifest") for name in os.listdir(versions))):
            out.append(entry)
    return out


def copies(store_path, run_id):
    return sum(r["run_id"] == run_id for r in kevrilon.Store.open(store_path).runs())


def kill_round(seed, path, took, root):
    rng = random.Random(seed)
    store_path = os.path.join(root, f"kill{seed}")
    child = start(store_path, path, wait=False)
    child.stdout.readline()
    time.sleep(rng.uniform(0, took * 1.2))
    child.send_signal(signal.SIGKILL)
    child.communicate()
    unfinished = ", a table left without a version" if unfinished_tables(store_path) else ""
    try:
        wrong = check(store_path)
        if wrong:
            return "inconsistent after the kill", wrong
        store = kevrilon.Store.open(store_path)
        listed = {r["run_id"] for r in store.runs()}
        run_id = store.ingest_mzml(path)
        before = 1 if run_id in listed else 0
        wrong = check(store_path)
        if wrong:
            return "inconsistent after the next ingest", wrong
        if copies(store_path, run_id) != before + 1:
            return "not one more copy after the next ingest", str(copies(store_path, run_id))
        return (f"consistent, {'the killed ingest had finished' if before else 'no run left'}"
                f"{unfinished}"), None
    except OSError as e:
        return "wedged", str(e)
    finally:
        shutil.rmtree(store_path, ignore_errors=True)


def race_round(seed, path, other, root):
    writers = 2 if seed % 2 == 0 else 4
    beside = seed % 4 >= 2
    store_path = os.path.join(root, f"race{seed}")
    try:
        if beside:
            kevrilon.Store.open(store_path).ingest_mzml(other)
        children = [start(store_path, path, wait=True) for _ in range(writers)]
        for c in children:
            c.stdout.readline()
        for c in children:
            c.stdin.write("go\n")
            c.stdin.flush()
        outcomes = [c.communicate()[0].strip().split("\n")[-1] for c in children]
        done = [o for o in outcomes if o.startswith("done ")]
        failed = [o for o in outcomes if not o.startswith("done ")]
        wrong = check(store_path)
        key = f"{writers} writers{' beside a run' if beside else ''}"
        if wrong:
            return key, "inconsistent", wrong
        run_id = done[0].split()[1] if done else None
        if run_id and copies(store_path, run_id) != len(done):
            return key, "copies differ from ingests", f"{copies(store_path, run_id)} vs {len(done)}"
        return key, "consistent" if not failed else "consistent, some failed", "; ".join(failed)
    finally:
        shutil.rmtree(store_path, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("file")
    parser.add_argument("--kills", type=int, default=500)
    parser.add_argument("--races", type=int, default=200)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="kevrilon-stress-", dir=args.dir)
    path = os.path.abspath(args.file)
    other = os.path.join(root, "other.mzML")
    with open(path, "rb") as f, open(other, "wb") as g:
        g.write(f.read()[:-1])  # another run id: the path and size differ
    bad = False
    try:
        probe = os.path.join(root, "probe")
        begin = time.monotonic()
        child = start(probe, path, wait=False)
        child.stdout.readline()
        begin = time.monotonic()
        child.communicate()
        took = time.monotonic() - begin
        shutil.rmtree(probe)
        print(f"one first ingest: {took * 1000:.0f} ms")

        for name, rounds, run in (("kills", args.kills, lambda s: kill_round(s, path, took, root)),
                                  ("races", args.races, lambda s: race_round(s, path, other,
                                                                             root))):
            if rounds == 0:
                continue
            counts = {}
            examples = {}
            began = time.monotonic()
            with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
                for result in pool.map(run, range(rounds)):
                    key = result[:-1]
                    counts[key] = counts.get(key, 0) + 1
                    if result[-1]:
                        examples.setdefault(key, result[-1])
            print(f"{name}: {rounds} rounds in {time.monotonic() - began:.0f} s")
            for key, n in sorted(counts.items()):
                print(f"  {' / '.join(key)}: {n}" + (f"  (e.g. {examples[key]})"
                                                     if key in examples else ""))
                if any(k.startswith(("inconsistent", "wedged", "not one more", "copies differ"))
                       for k in key):
                    bad = True
    finally:
        shutil.rmtree(root, ignore_errors=True)
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
