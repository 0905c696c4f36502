"""Hash join and aggregate against SQLite on random tables: the row multisets must be equal.

Usage: sqlite_join_aggregate_test.py <path of exec_sqlite_driver>
Covers the four join types with both null-equality settings (NULL keys included), and count /
min / max with and without GROUP BY (NULL group included).
"""

import os
import random
import sqlite3
import subprocess
import sys
import tempfile
import unittest

DRIVER = None

JOIN_SQL = {
    "inner": "INNER JOIN",
    "left": "LEFT JOIN",
    "right": "RIGHT JOIN",
    "full": "FULL OUTER JOIN",
}


def random_table(rng, n, domain, null_rate):
    def value():
        return None if rng.random() < null_rate else rng.randrange(domain)

    return [(value(), value()) for _ in range(n)]


def write_csv(path, rows):
    with open(path, "w") as f:
        for row in rows:
            f.write(",".join("" if v is None else str(v) for v in row) + "\n")


def parse(text):
    rows = []
    for line in text.splitlines():
        rows.append(tuple(None if f == "" else int(f) for f in line.split(",")))
    return rows


def key(row):
    return tuple((v is not None, v if v is not None else 0) for v in row)


class SqliteDifferential(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.rng = random.Random(20261217)

    def tearDown(self):
        self.dir.cleanup()

    def run_driver(self, *args):
        out = subprocess.run([DRIVER, *args], capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        return parse(out.stdout)

    def test_joins(self):
        for _ in range(15):
            left = random_table(self.rng, self.rng.randrange(0, 40), 6, 0.2)
            right = random_table(self.rng, self.rng.randrange(0, 40), 6, 0.2)
            lpath = os.path.join(self.dir.name, "l.csv")
            rpath = os.path.join(self.dir.name, "r.csv")
            write_csv(lpath, left)
            write_csv(rpath, right)
            db = sqlite3.connect(":memory:")
            db.execute("CREATE TABLE l (k INTEGER, x INTEGER)")
            db.execute("CREATE TABLE r (j INTEGER, y INTEGER)")
            db.executemany("INSERT INTO l VALUES (?, ?)", left)
            db.executemany("INSERT INTO r VALUES (?, ?)", right)
            for join_type, sql_join in JOIN_SQL.items():
                for nulls_equal in (False, True):
                    cond = "l.k IS r.j" if nulls_equal else "l.k = r.j"
                    expected = db.execute(
                        f"SELECT l.k, l.x, r.j, r.y FROM l {sql_join} r ON {cond}"
                    ).fetchall()
                    got = self.run_driver(
                        "join", join_type, "1" if nulls_equal else "0", lpath, rpath
                    )
                    self.assertEqual(
                        sorted(got, key=key),
                        sorted(expected, key=key),
                        f"{join_type} nulls_equal={nulls_equal}",
                    )

    def test_aggregates(self):
        for _ in range(15):
            rows = random_table(self.rng, self.rng.randrange(0, 60), 5, 0.25)
            path = os.path.join(self.dir.name, "t.csv")
            write_csv(path, rows)
            db = sqlite3.connect(":memory:")
            db.execute("CREATE TABLE t (k INTEGER, v INTEGER)")
            db.executemany("INSERT INTO t VALUES (?, ?)", rows)
            grouped = db.execute(
                "SELECT k, count(v), min(v), max(v) FROM t GROUP BY k"
            ).fetchall()
            self.assertEqual(
                sorted(self.run_driver("aggregate", "1", path), key=key),
                sorted(grouped, key=key),
            )
            whole = db.execute("SELECT count(v), min(v), max(v) FROM t").fetchall()
            self.assertEqual(self.run_driver("aggregate", "0", path), whole)


if __name__ == "__main__":
    DRIVER = sys.argv.pop(1)
    unittest.main()
