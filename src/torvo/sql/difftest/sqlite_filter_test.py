"""Differential test of the filter planner: random filter texts over random tables with NULLs,
parsed, resolved against the schema, optimized and evaluated by the engine, and compared row by
row with SQLite over the same rows.

Usage: sqlite_filter_test.py PATH_TO_torvo_filter_driver [QUERY_DIFF_HARNESS]

The generator of the query engine's own differential test supplies comparisons, AND/OR/NOT, IN,
BETWEEN, IS tests, LIKE with escapes, casts and arithmetic over Int64, Float64 and Utf8 columns;
this test adds the planner's own ground: an Int32 and a Float32 column whose literals must take
the column's type (`k = 3`, `rt >= 10`), nested struct fields, JSON functions over a binary JSON
column (against SQLite's JSON1) and timestamp literals.

Filters where an integer column meets a fractional literal (`i = 2.5`) are refused by the planner
(such a literal cannot take the column's type without loss); the test checks that every refusal
is of that kind and happens only for filters holding such a literal.
"""

import datetime
import importlib.util
import json
import os
import random
import re
import sqlite3
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
HARNESS = os.path.join(HERE, "..", "..", "..", "platform", "query", "difftest",
                       "sqlite_differential_test.py")
DRIVER = None
SEED = int(os.environ.get("TORVO_FILTER_DIFF_SEED", "20261218"))
ROUNDS = int(os.environ.get("TORVO_FILTER_DIFF_ROUNDS", "10"))


def load_harness():
    spec = importlib.util.spec_from_file_location("query_sqlite_harness", HARNESS)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


H = load_harness()
EPOCH = datetime.datetime(1970, 1, 1)
TAG_WORDS = ["x", "y", "ab", "A"]


def micros(dt):
    return (dt - EPOCH) // datetime.timedelta(microseconds=1)


def random_table(rng, rows):
    cols = H.random_table(rng, rows)

    def maybe_null(v):
        return None if rng.random() < 0.2 else v

    cols["k"] = [maybe_null(rng.randint(-20, 20)) for _ in range(rows)]
    cols["rt"] = [maybe_null(rng.randint(-40, 80) / 4.0) for _ in range(rows)]
    cols["st_valid"] = [rng.random() >= 0.15 for _ in range(rows)]
    cols["st_a"] = [maybe_null(rng.randint(-10, 10)) if v else None for v in cols["st_valid"]]
    cols["st_b"] = [maybe_null(rng.choice(["a", "ab", "b", "x_", "A"])) if v else None
                    for v in cols["st_valid"]]
    docs = []
    for _ in range(rows):
        if rng.random() < 0.15:
            docs.append(None)
            continue
        d = {}
        if rng.random() < 0.8:
            d["n"] = rng.choice([None, rng.randint(-10, 10)])
        if rng.random() < 0.8:
            d["s"] = rng.choice(["a", "ab", "b", "x y"])
        if rng.random() < 0.7:
            d["tags"] = [rng.choice(TAG_WORDS) for _ in range(rng.randint(0, 3))]
        docs.append(json.dumps(d))
    cols["doc"] = docs
    base = datetime.datetime(2024, 1, 1)
    cols["ts"] = [maybe_null(micros(base + datetime.timedelta(hours=rng.randint(-48, 48))))
                  for _ in range(rows)]
    return cols


class Gen(H.Gen):
    """The harness's generator with the planner's own forms mixed in."""

    CMP = ["=", "<>", "<", "<=", ">", ">="]

    def pred(self, depth):
        if self.rng.random() < 0.4:
            return self.extra()
        engine, lite = super().pred(depth)
        # The planner maps only the SQL type names it documents.
        return engine.replace("AS VARCHAR)", "AS STRING)"), lite

    def extra(self):
        rng = self.rng
        cmp = rng.choice(self.CMP)
        k = rng.randrange(13)
        if k == 0:
            v = rng.randint(-25, 25)
            return f"k {cmp} {v}", f"k {cmp} {v}"
        if k == 1:
            v = rng.choice([str(rng.randint(-5, 20)), repr(rng.randint(-20, 80) / 4.0)])
            return f"rt {cmp} {v}", f"rt {cmp} {v}"
        if k == 2:
            items = ", ".join(str(rng.randint(-5, 5)) for _ in range(rng.randint(1, 5)))
            neg = rng.choice(["", " NOT"])
            return f"k{neg} IN ({items})", f"k{neg} IN ({items})"
        if k == 3:
            lo, hi = sorted([rng.randint(-10, 20), rng.randint(-10, 20)])
            neg = rng.choice(["", " NOT"])
            return f"rt{neg} BETWEEN {lo} AND {hi}.5", f"rt{neg} BETWEEN {lo} AND {hi}.5"
        if k == 4:
            v = rng.randint(-12, 12)
            return f"st.a {cmp} {v}", f"st_a {cmp} {v}"
        if k == 5:
            p = rng.choice(["'a%'", "'%b'", "'x!_' ESCAPE '!'", "'_'"])
            neg = rng.choice(["", " NOT"])
            return f"st.b{neg} LIKE {p}", f"st_b{neg} LIKE {p}"
        if k == 6:
            neg = rng.choice(["", " NOT"])
            col = rng.choice([("st.a", "st_a"), ("st.b", "st_b"), ("ts", "ts"), ("doc", "doc")])
            return f"{col[0]} IS{neg} NULL", f"{col[1]} IS{neg} NULL"
        if k == 7:
            v = rng.randint(-12, 12)
            return (f"json_get_int(doc, 'n') {cmp} {v}", f"json_extract(doc, '$.n') {cmp} {v}")
        if k == 8:
            v = rng.choice(["a", "ab", "x y", "zz"])
            return (f"json_get_string(doc, 's') = '{v}'", f"json_extract(doc, '$.s') = '{v}'")
        if k == 9:
            key = rng.choice(["s", "n", "tags", "nope"])
            return (f"json_exists(doc, '$.{key}')",
                    f"(CASE WHEN doc IS NULL THEN NULL ELSE json_type(doc, '$.{key}') IS NOT NULL END)")
        if k == 10:
            w = rng.choice(TAG_WORDS + ["q"])
            return (f"json_array_contains(doc, '$.tags', '{w}')",
                    f"(CASE WHEN doc IS NULL THEN NULL ELSE EXISTS(SELECT 1 FROM json_each(doc, '$.tags')"
                    f" WHERE value = '{w}') END)")
        if k == 11:
            v = rng.randint(0, 3)
            return (f"json_array_length(doc, '$.tags') {cmp} {v}",
                    f"json_array_length(doc, '$.tags') {cmp} {v}")
        dt = datetime.datetime(2024, 1, 1) + datetime.timedelta(hours=rng.randint(-50, 50))
        text = dt.strftime("%Y-%m-%d %H:%M:%S")
        return f"ts {cmp} TIMESTAMP '{text}'", f"ts {cmp} {micros(dt)}"


def run_sqlite(cols, filters):
    db = sqlite3.connect(":memory:")
    db.execute("PRAGMA case_sensitive_like = ON")
    names = H.INT_COLS + H.FLOAT_COLS + H.STR_COLS + ["k", "rt", "st_a", "st_b", "doc", "ts"]
    db.execute(f"CREATE TABLE tbl (rid INTEGER, {', '.join(names)})")
    rows = len(cols["i"])
    db.executemany(
        f"INSERT INTO tbl VALUES ({', '.join('?' * (len(names) + 1))})",
        [(r, *[cols[c][r] for c in names]) for r in range(rows)],
    )
    return [[r for (r,) in db.execute(f"SELECT rid FROM tbl WHERE {f} ORDER BY rid")]
            for f in filters]


def run_engine(cols, filters, batch_rows):
    columns = ([{"name": c, "type": "int64", "values": cols[c]} for c in H.INT_COLS]
               + [{"name": c, "type": "float64", "values": cols[c]} for c in H.FLOAT_COLS]
               + [{"name": c, "type": "utf8", "values": cols[c]} for c in H.STR_COLS]
               + [{"name": "k", "type": "int32", "values": cols["k"]},
                  {"name": "rt", "type": "float32", "values": cols["rt"]},
                  {"name": "st", "type": "struct", "valid": cols["st_valid"],
                   "fields": [{"name": "a", "type": "int64", "values": cols["st_a"]},
                              {"name": "b", "type": "utf8", "values": cols["st_b"]}]},
                  {"name": "doc", "type": "jsonb", "values": cols["doc"]},
                  {"name": "ts", "type": "timestamp_us", "values": cols["ts"]}])
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as fh:
        json.dump({"columns": columns, "filters": filters, "batch_rows": batch_rows}, fh)
        path = fh.name
    try:
        res = subprocess.run([DRIVER, path], capture_output=True, text=True)
        # The driver's own words (a sanitizer's report, an exception) say why it stopped.
        if res.returncode != 0:
            raise AssertionError(f"{DRIVER} exited with {res.returncode}:\n{res.stderr[-20000:]}")
    finally:
        os.unlink(path)
    return [json.loads(line) for line in res.stdout.splitlines()]


FRACTION = re.compile(r"(?<![\w.])\d+\.\d+")


class FilterPlannerSqliteTest(unittest.TestCase):
    def check(self, cols, pairs, batch_rows):
        engine = run_engine(cols, [p[0] for p in pairs], batch_rows)
        lite = run_sqlite(cols, [p[1] for p in pairs])
        self.assertEqual(len(engine), len(pairs))
        compared = 0
        for (text, lite_text), got, want in zip(pairs, engine, lite):
            if "error" in got:
                # The only refusal a valid filter may meet: a fractional literal against an
                # integer column.
                self.assertIn("could not convert to literal of type", got["error"], text)
                self.assertRegex(text, FRACTION, f"refused without a fractional literal: {text!r}")
                continue
            compared += 1
            self.assertEqual(got["rows"], want, f"filter {text!r} -> {got['optimized']!r} (sqlite: {lite_text!r})")
            self.assertEqual(got["unoptimized_rows"], want, f"unoptimized filter {text!r}")
        return compared

    def test_fixed_cases(self):
        rng = random.Random(3)
        cols = random_table(rng, 50)
        fixed = [
            ("rt >= 10", "rt >= 10"), ("rt >= 10.5 AND rt <= 20", "rt >= 10.5 AND rt <= 20"),
            ("k = 3 OR k IS NULL", "k = 3 OR k IS NULL"), ("5 < k", "5 < k"),
            ("k BETWEEN -2 AND 2", "k BETWEEN -2 AND 2"), ("k IN (1, 2, 3)", "k IN (1, 2, 3)"),
            ("NOT (k = 5)", "NOT (k = 5)"), ("st.a > 0 AND st.b = 'ab'", "st_a > 0 AND st_b = 'ab'"),
            ("s LIKE 'a!%' ESCAPE '!'", "s LIKE 'a!%' ESCAPE '!'"),
            ("CAST(rt AS BIGINT) = 2", "CAST(rt AS INTEGER) = 2"),
            ("k + i > 3", "k + i > 3"), ("rt * 2 = f", "rt * 2 = f"),
            ("json_get_int(doc, 'n') > 2", "json_extract(doc, '$.n') > 2"),
            ("json_get_string(doc, 's') = 'x y'", "json_extract(doc, '$.s') = 'x y'"),
            ("ts >= TIMESTAMP '2024-01-01 06:00:00'",
             f"ts >= {micros(datetime.datetime(2024, 1, 1, 6))}"),
            ("is_valid(st.a)", "st_a IS NOT NULL"),
        ]
        self.assertEqual(self.check(cols, fixed, 7), len(fixed))

    def test_lossy_literals(self):
        """A float literal meets a Float32 column as the nearest Float32, the value the column
        holds for the same number (so rt = 10.1 finds the row stored from 10.1); an integer the
        column's type cannot hold is refused."""
        rng = random.Random(5)
        cols = random_table(rng, 40)

        def f32(x):
            return struct.unpack("f", struct.pack("f", x))[0]

        # Values that a Float32 column holds only as their nearest neighbours.
        for r, v in enumerate([f32(10.1), f32(0.1), f32(-2.3), 10.0, 0.5]):
            cols["rt"][r] = v
        cols["k"][0], cols["k"][1] = 2147483647, -2147483648
        a, b, c = repr(f32(10.1)), repr(f32(0.1)), repr(f32(-2.3))
        exact = [("rt = 10.1", f"rt = {a}"), ("rt <> 0.1", f"rt <> {b}"),
                 ("rt >= 10.1", f"rt >= {a}"), ("rt < -2.3", f"rt < {c}"),
                 ("rt IN (0.1, 10.0)", f"rt IN ({b}, 10.0)"),
                 ("rt BETWEEN 0.1 AND 10.1", f"rt BETWEEN {b} AND {a}"),
                 ("NOT (rt = 10.1)", f"NOT (rt = {a})"),
                 ("k = 2147483647", "k = 2147483647"), ("k <= -2147483648", "k <= -2147483648")]
        self.assertEqual(self.check(cols, exact, 9), len(exact))
        self.assertEqual(run_engine(cols, ["rt = 10.1"], 9)[0]["rows"], [0])  # the row stored from 10.1

        refused = ["k = 2147483648", "k > -2147483649", "k IN (1, 3000000000)",
                   "k BETWEEN 0 AND 2147483648", "k = 2.5", "st.a = 0.5", "k < 1e3"]
        for text, got in zip(refused, run_engine(cols, refused, 9)):
            self.assertIn("error", got, text)
            self.assertIn("could not convert to literal of type 'Int", got["error"], text)

    def test_random_filters(self):
        rng = random.Random(SEED)
        total = 0
        for round_no in range(ROUNDS):
            cols = random_table(rng, rng.randint(1, 60))
            gen = Gen(rng)
            pairs = [gen.pred(rng.randint(1, 3)) for _ in range(120)]
            with self.subTest(round=round_no, seed=SEED):
                total += self.check(cols, pairs, rng.choice([1, 5, 16, 64]))
        # Refusals must stay the exception, or the comparison proves little.
        self.assertGreater(total, ROUNDS * 120 * 0.6)


if __name__ == "__main__":
    DRIVER = sys.argv.pop(1)
    unittest.main()
