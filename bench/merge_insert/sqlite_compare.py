"""The work of merge_insert_bench.cc done by SQLite: a WAL database file whose id has a UNIQUE
index, the source upserted with INSERT ... ON CONFLICT(id) DO UPDATE in one transaction.

Usage: python3 sqlite_compare.py [rows...]   (default 1000000 10000000)
"""

import os
import sqlite3
import sys
import tempfile
import time


def fresh(path, rows):
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("CREATE TABLE t (id INTEGER NOT NULL UNIQUE, v REAL, k INTEGER)")
    db.execute("BEGIN")
    db.execute(
        "WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < ? - 1) "
        "INSERT INTO t SELECT i, i * 0.25, i % 1000 FROM c",
        (rows,),
    )
    db.execute("COMMIT")
    return db


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [1_000_000, 10_000_000]
    path = os.path.join(tempfile.gettempdir(), "sqlite_merge_insert_bench.db")
    for rows in sizes:
        for source_rows in (100_000, 1_000):
            db = fresh(path, rows)
            start_id = rows - source_rows // 2
            source = [(i, i * 0.5, i % 1000) for i in range(start_id, start_id + source_rows)]
            start = time.perf_counter()
            db.execute("BEGIN")
            db.executemany(
                "INSERT INTO t VALUES (?, ?, ?) ON CONFLICT(id) DO UPDATE SET v = excluded.v, "
                "k = excluded.k",
                source,
            )
            db.execute("COMMIT")
            secs = time.perf_counter() - start
            print(f"{rows} rows, upsert {source_rows}: {secs * 1000:.1f} ms")
            db.close()
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)


if __name__ == "__main__":
    main()
