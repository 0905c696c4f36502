"""Differential test of delete and update: random tables with NULLs, random scripts of DELETE
and UPDATE whose filters come from the query engine's filter generator, run by the engine and by
SQLite over the same rows. After every step the reported count equals SQLite's changes() and the
live rows agree (order-free); a step the engine refuses leaves its rows unchanged. Each script
runs with stable row ids on and off, storage 2.0 and 2.1, and a tiny max_rows_per_file.

Usage: sqlite_mutate_test.py PATH_TO_torvo_mutate_driver
"""

import importlib.util
import json
import os
import random
import sqlite3
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
HARNESS = os.path.join(HERE, "..", "..", "..", "..", "platform", "query", "difftest",
                       "sqlite_differential_test.py")
DRIVER = None
SEED = int(os.environ.get("TORVO_MUTATE_DIFF_SEED", "20261219"))
ROUNDS = int(os.environ.get("TORVO_MUTATE_DIFF_ROUNDS", "20"))


def load_harness():
    spec = importlib.util.spec_from_file_location("query_sqlite_harness", HARNESS)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


H = load_harness()
NAMES = ["rid"] + H.INT_COLS + H.FLOAT_COLS + H.STR_COLS
# Assignments evaluated on the row as it was: "i = j, j = i" swaps.
ASSIGNMENTS = [
    [["i", "j"], ["j", "i"]],
    [["i", "i + 1"]],
    [["f", "f * 2"], ["g", "f"]],
    [["s", "t"]],
    [["t", "'zz'"], ["j", "j - i"]],
]


def random_script(rng, steps):
    gen = H.Gen(rng)
    ops = []
    for _ in range(steps):
        engine, lite = gen.pred(rng.randint(0, 2))
        if rng.random() < 0.5:
            ops.append(({"kind": "delete", "filter": engine}, f"DELETE FROM tbl WHERE {lite}"))
        else:
            sets = rng.choice(ASSIGNMENTS)
            clause = ", ".join(f"{c} = {e}" for c, e in sets)
            ops.append(({"kind": "update", "filter": engine, "set": sets},
                        f"UPDATE tbl SET {clause} WHERE {lite}"))
    return ops


def run_engine(cols, ops, options):
    request = {
        "columns": [{"name": "rid", "type": "int64", "values": cols["rid"]}]
        + [{"name": c, "type": "int64", "values": cols[c]} for c in H.INT_COLS]
        + [{"name": c, "type": "float64", "values": cols[c]} for c in H.FLOAT_COLS]
        + [{"name": c, "type": "utf8", "values": cols[c]} for c in H.STR_COLS],
        "ops": [op for op, _ in ops],
    }
    request.update(options)
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as fh:
        json.dump(request, fh)
        path = fh.name
    try:
        res = subprocess.run([DRIVER, path], capture_output=True, text=True, check=True)
    finally:
        os.unlink(path)
    return [json.loads(line) for line in res.stdout.splitlines()]


class SqliteMutateTest(unittest.TestCase):
    def test_scripts_agree_with_sqlite(self):
        rng = random.Random(SEED)
        steps_run = 0
        refused = 0
        for round_ in range(ROUNDS):
            rows = rng.randint(5, 40)
            cols = H.random_table(rng, rows)
            cols["rid"] = list(range(rows))
            ops = random_script(rng, 8)
            for options in ({"version": "2.0", "stable_row_ids": False, "max_rows_per_file": 1024},
                            {"version": "2.1", "stable_row_ids": True, "max_rows_per_file": 3},
                            {"version": "2.0", "stable_row_ids": True, "max_rows_per_file": 5}):
                db = sqlite3.connect(":memory:")
                db.execute("PRAGMA case_sensitive_like = ON")
                db.execute("CREATE TABLE tbl (rid INTEGER, i INTEGER, j INTEGER, f REAL, g REAL, "
                           "s TEXT, t TEXT)")
                db.executemany("INSERT INTO tbl VALUES (?, ?, ?, ?, ?, ?, ?)",
                               [tuple(cols[c][r] for c in NAMES) for r in range(rows)])
                engine = run_engine(cols, ops, options)
                self.assertEqual(len(engine), len(ops))
                previous = sorted(list(r) for r in db.execute(f"SELECT {', '.join(NAMES)} FROM tbl"))
                for (op, lite), got in zip(ops, engine):
                    where = f"round {round_} {options}: {lite}"
                    steps_run += 1
                    if "error" in got:
                        refused += 1
                        self.assertEqual(got["rows"], previous, where + " " + got["error"])
                        continue
                    cur = db.execute(lite)
                    self.assertEqual(got["count"], cur.rowcount, where)
                    want = sorted(list(r) for r in db.execute(
                        f"SELECT {', '.join(NAMES)} FROM tbl ORDER BY rid"))
                    self.assertEqual(got["rows"], want, where)
                    previous = want
        # Refusals are the planner's, for a few literal shapes only.
        self.assertLess(refused, steps_run // 2, f"{refused} of {steps_run} steps refused")


if __name__ == "__main__":
    DRIVER = sys.argv.pop(1)
    unittest.main()
