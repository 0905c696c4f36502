"""SQLite's VACUUM on the rows of compaction_bench.cc, for reference.

Usage: python3 sqlite_vacuum.py [rows]   (default 1000000)
The rows go in as 1,000 separate transactions (as the table's 1,000 appends), the same rows
are deleted (scan_num % 5000 = 17), then VACUUM rebuilds the file; only VACUUM is timed.
"""

import os
import sqlite3
import sys
import tempfile
import time


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1000000
    per = max(1, rows // 1000)
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "t.db")
        db = sqlite3.connect(path, isolation_level=None)
        db.execute("CREATE TABLE spectra (run_id TEXT, scan_num INTEGER, rt REAL, "
                   "ms_level INTEGER, mz BLOB)")
        mz = bytes(64)
        for start in range(0, rows, per):
            db.execute("BEGIN")
            db.executemany(
                "INSERT INTO spectra VALUES (?, ?, ?, ?, ?)",
                ((f"run{i // 20000}", i % 20000, (i % 20000) * 0.1, 1 if i % 5 == 0 else 2, mz)
                 for i in range(start, min(rows, start + per))))
            db.execute("COMMIT")
        db.execute("DELETE FROM spectra WHERE scan_num % 5000 = 17")
        t = time.perf_counter()
        db.execute("VACUUM")
        print(f"sqlite VACUUM of {rows} rows: {(time.perf_counter() - t) * 1000:.1f} ms")
        db.close()


if __name__ == "__main__":
    main()
