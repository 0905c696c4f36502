"""The work of mutate_bench.cc done by SQLite (a WAL database file with an index on id).

Usage: python3 sqlite_compare.py [rows...]   (default 1000000 10000000)
Each operation runs on a fresh table and is timed alone, its transaction committed.
"""

import os
import sqlite3
import sys
import tempfile
import time

OPERATIONS = [
    ("delete 1%", ["DELETE FROM t WHERE id % 100 = 0"]),
    ("delete 10%", ["DELETE FROM t WHERE id % 10 = 0"]),
    ("update 1%", ["UPDATE t SET v = v + 1 WHERE id % 100 = 0"]),
    ("add column by expression", ["ALTER TABLE t ADD COLUMN w REAL", "UPDATE t SET w = v * 2"]),
    ("add all-null column", ["ALTER TABLE t ADD COLUMN w REAL"]),
    ("drop column", ["ALTER TABLE t DROP COLUMN k"]),
]


def fresh(path, rows):
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("CREATE TABLE t (id INTEGER NOT NULL, v REAL, k INTEGER)")
    db.execute("BEGIN")
    db.execute(
        "WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < ? - 1) "
        "INSERT INTO t SELECT i, i * 0.25, i % 1000 FROM c",
        (rows,),
    )
    db.execute("CREATE INDEX t_id ON t (id)")
    db.execute("COMMIT")
    return db


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [1_000_000, 10_000_000]
    path = os.path.join(tempfile.gettempdir(), "sqlite_mutate_bench.db")
    for rows in sizes:
        for name, statements in OPERATIONS:
            db = fresh(path, rows)
            start = time.perf_counter()
            db.execute("BEGIN")
            for sql in statements:
                db.execute(sql)
            db.execute("COMMIT")
            secs = time.perf_counter() - start
            print(f"{rows} rows, {name}: {secs * 1000:.1f} ms")
            db.close()
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)


if __name__ == "__main__":
    main()
