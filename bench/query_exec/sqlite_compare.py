"""The same work as exec_bench.cc done by SQLite (in memory), for comparison.

Usage: python3 sqlite_compare.py
Prints rows per second for: hash join of 1M x 10M int64 keys (about half the probe rows match),
sort of 10M float64, and the same sort with LIMIT 100.
"""

import sqlite3
import time


def timed(db, sql):
    start = time.perf_counter()
    result = db.execute(sql).fetchall()
    return time.perf_counter() - start, result


def main():
    db = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE l (k INTEGER, x INTEGER)")
    db.execute("CREATE TABLE r (j INTEGER, y INTEGER)")
    db.execute("CREATE TABLE t (v REAL)")
    gen = "WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < {n} - 1) "
    db.execute(gen.format(n=1_000_000) + "INSERT INTO l SELECT i, i FROM c")
    db.execute(
        gen.format(n=10_000_000) + "INSERT INTO r SELECT abs(random()) % 2000000, i FROM c"
    )
    db.execute(
        gen.format(n=10_000_000)
        + "INSERT INTO t SELECT (abs(random()) % 2000000000) / 1000.0 - 1000000.0 FROM c"
    )
    secs, res = timed(db, "SELECT count(*), sum(l.x + r.y) FROM r JOIN l ON l.k = r.j")
    print(f"join 1M x 10M: {secs:.2f} s, {11e6 / secs / 1e6:.2f} M rows/s, matches {res[0][0]}")
    secs, _ = timed(db, "CREATE TEMP TABLE s AS SELECT v FROM t ORDER BY v")
    print(f"sort 10M float64: {secs:.2f} s, {10e6 / secs / 1e6:.2f} M rows/s")
    secs, _ = timed(db, "SELECT v FROM t ORDER BY v LIMIT 100")
    print(f"sort 10M float64 limit 100: {secs:.2f} s, {10e6 / secs / 1e6:.2f} M rows/s")


if __name__ == "__main__":
    main()
