#!/usr/bin/env python3
"""Forked worker pools ingesting into one store, round after round, with the faults counted.

Each round: a new store, opened by this process, which ingests one small file into it; then a
pool of --workers processes made by fork, each ingesting one of --workers different files (of
--spectra spectra) into the same store. Counted over all rounds: ingests that failed (by their
error text), runs listed whose window does not return their spectrum count, rounds with either,
and transaction ids found twice among a store's transaction files.

  python3 bench/e2e/fork_pool.py --rounds 200

Needs the module built (`bash scripts/build.sh release kevrilon_py`) on PYTHONPATH, e.g.
PYTHONPATH=build/release/python.
"""

import argparse
import collections
import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

import kevrilon  # noqa: E402  (the path above is only for the generator)


def ingest(store_path, mzml):
    try:
        return ("ok", kevrilon.Store.open(store_path).ingest_mzml(mzml))
    except BaseException as e:
        return ("error", f"{type(e).__name__}: {e}")


def repeated_transaction_ids(store_path):
    """Transaction ids named by more than one transaction file of one table."""
    repeated = 0
    for table in os.listdir(store_path):
        folder = os.path.join(store_path, table, "_transactions")
        if not os.path.isdir(folder):
            continue
        # "<read version>-<uuid>.txn"
        ids = collections.Counter(name.split("-", 1)[1] for name in os.listdir(folder) if "-" in name)
        repeated += sum(n - 1 for n in ids.values() if n > 1)
    return repeated


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--rounds", type=int, default=200)
    p.add_argument("--workers", type=int, default=4)
    p.add_argument("--spectra", type=int, default=200)
    args = p.parse_args()
    work = tempfile.mkdtemp(prefix="kevrilon-fork-pool-")
    try:
        sources = []
        for k in range(args.workers):
            path = os.path.join(work, f"source{k}.mzML")
            subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "gen_mzml.py"), path,
                            "--spectra", str(args.spectra), "--seed", str(k + 1)], check=True)
            sources.append(path)
        first = os.path.join(work, "first.mzML")
        subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "gen_mzml.py"), first,
                        "--spectra", "3", "--seed", "99"], check=True)
        context = multiprocessing.get_context("fork")
        errors = collections.Counter()
        missing_rows = bad_rounds = repeated_ids = ingests = 0
        started = time.monotonic()
        for r in range(args.rounds):
            store_path = os.path.join(work, "store")
            store = kevrilon.Store.open(store_path)
            store.ingest_mzml(first)
            with context.Pool(args.workers) as pool:
                results = pool.starmap(ingest, [(store_path, s) for s in sources], chunksize=1)
            ingests += len(results)
            failed = [text for kind, text in results if kind != "ok"]
            for text in failed:
                errors[text.split(":")[0] + ": " + text.split(":", 2)[-1].strip()[:80]] += 1
            listed = collections.Counter()
            for run in store.runs():
                listed[run["run_id"]] += run["spectrum_count"]
            short = sum(len(store.query_window(run_id)) != n for run_id, n in listed.items())
            missing_rows += short
            repeated = repeated_transaction_ids(store_path)
            repeated_ids += repeated
            bad_rounds += bool(failed or short or repeated)
            del store
            shutil.rmtree(store_path)
        print(f"{args.rounds} rounds of {args.workers} forked workers ({ingests} ingests) in "
              f"{time.monotonic() - started:.1f} s")
        print(f"rounds with a fault: {bad_rounds}")
        print(f"failed ingests: {sum(errors.values())}")
        for text, n in errors.most_common():
            print(f"  {n} x {text}")
        print(f"runs listed whose window lacks rows: {missing_rows}")
        print(f"transaction ids drawn twice: {repeated_ids}")
        return 1 if bad_rounds else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
