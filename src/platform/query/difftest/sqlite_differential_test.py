"""Differential test: random filters evaluated by the engine (parser + coercion + planner +
physical evaluation; again after the simplifier, also under each batch's column guarantees
(null kind, min, max); again after unparsing to SQL and reading the
text back) and by SQLite over the same rows; the
selected row sets must agree.

Usage: sqlite_differential_test.py PATH_TO_query_filter_driver [--seed N] [--rounds N]

The generator keeps to forms whose meaning SQLite shares:
- numbers: int and float columns and literals, + - *, unary minus, / and % only by non-zero
  integer literals (SQLite gives NULL for x / 0 where the engine fails), % only on integers
  (SQLite's % truncates floats to integers first); small values so nothing overflows (SQLite
  turns integer overflow into floats);
- no comparison of text with numbers (SQLite's type affinity rules differ), no NaN (SQLite has
  none), no boolean columns (SQLite stores 0/1);
- LIKE runs with case_sensitive_like on; ILIKE is checked as lower(x) LIKE lower(p); no
  backslash anywhere (the engine's LIKE without ESCAPE treats it as the escape character, SQLite
  has none), and an ESCAPE character is never the last character of a pattern;
- casts: numbers to BIGINT (truncation toward zero) and DOUBLE, integers to VARCHAR; no TRY_CAST
  (SQLite has none) and no text to number casts (SQLite reads a numeric prefix of any text).
"""

import json
import os
import random
import sqlite3
import subprocess
import sys
import tempfile
import unittest

DRIVER = None
SEED = int(os.environ.get("QUERY_DIFF_SEED", "20261217"))
ROUNDS = int(os.environ.get("QUERY_DIFF_ROUNDS", "12"))

INT_COLS = ["i", "j"]
FLOAT_COLS = ["f", "g"]
STR_COLS = ["s", "t"]
ALPHABET = ["a", "b", "A", "B", "_", "%", "!", "x"]


def random_table(rng, rows):
    def maybe_null(v):
        return None if rng.random() < 0.2 else v

    cols = {}
    for c in INT_COLS:
        cols[c] = [maybe_null(rng.randint(-20, 20)) for _ in range(rows)]
    for c in FLOAT_COLS:
        cols[c] = [maybe_null(rng.randint(-40, 40) / 4.0) for _ in range(rows)]
    for c in STR_COLS:
        cols[c] = [
            maybe_null("".join(rng.choice(ALPHABET) for _ in range(rng.randint(0, 4))))
            for _ in range(rows)
        ]
    return cols


def under_nulls(rng, cols):
    """For each column, what each null row's slot holds: a value of the column's kind, so that a
    filter reading a slot it should not (a null taken for its bytes) selects other rows."""
    def slot(c):
        if c in INT_COLS:
            return rng.randint(-20, 20)
        if c in FLOAT_COLS:
            return rng.randint(-40, 40) / 4.0
        return "".join(rng.choice(ALPHABET) for _ in range(rng.randint(0, 4)))

    return {c: [slot(c) if v is None else None for v in vals] for c, vals in cols.items()}


class Gen:
    def __init__(self, rng):
        self.rng = rng

    def int_lit(self):
        return str(self.rng.randint(-25, 25))

    def float_lit(self):
        return repr(self.rng.randint(-50, 50) / 4.0)

    def num(self, depth):
        """A numeric expression: (sql, is_int)."""
        r = self.rng.random()
        if depth <= 0 or r < 0.35:
            k = self.rng.randrange(6)
            if k == 0:
                return self.rng.choice(INT_COLS), True
            if k == 1:
                return self.rng.choice(FLOAT_COLS), False
            if k == 2:
                return self.int_lit(), True
            if k == 3:
                return self.float_lit(), False
            if k == 4:
                return "NULL", True
            return self.rng.choice(INT_COLS + FLOAT_COLS), None
        k = self.rng.randrange(7)
        if k <= 2:
            (a, ai), (b, bi) = self.num(depth - 1), self.num(depth - 1)
            op = self.rng.choice(["+", "-", "*"])
            return f"({a} {op} {b})", self.both_int(ai, bi)
        if k == 3:
            a, ai = self.num(depth - 1)
            if ai is True:
                op = self.rng.choice(["/", "%"])
            else:
                op = "/"
            d = self.rng.choice([1, 2, 3, -2, 7])
            return f"({a} {op} {d})", ai
        if k == 4:
            a, ai = self.num(depth - 1)
            return f"(-{a})" if not a.startswith("-") else f"(- ({a}))", ai
        if k == 5:
            a, _ = self.num(depth - 1)
            return f"CAST({a} AS BIGINT)", True
        a, _ = self.num(depth - 1)
        return f"CAST({a} AS DOUBLE)", False

    @staticmethod
    def both_int(a, b):
        if a is None or b is None:
            return None
        return a and b

    def typed_num(self, depth):
        sql, is_int = self.num(depth)
        if is_int is None:
            is_int = sql in INT_COLS
        return sql, is_int

    def string(self):
        if self.rng.random() < 0.7:
            return self.rng.choice(STR_COLS)
        text = "".join(self.rng.choice(["a", "b", "A", "x", "_"]) for _ in range(self.rng.randint(0, 3)))
        return "'" + text + "'"

    def pattern(self, escape):
        parts = []
        for _ in range(self.rng.randint(0, 4)):
            c = self.rng.choice(["a", "b", "A", "x", "%", "_", "!", "B"])
            if escape and c == "!":
                c = "!" + self.rng.choice(["%", "_", "!"])
            parts.append(c)
        return "'" + "".join(parts) + "'"

    def pred(self, depth):
        """A boolean expression: (engine_sql, sqlite_sql)."""
        r = self.rng.randrange(14 if depth > 0 else 8)
        cmp = self.rng.choice(["=", "<>", "!=", "<", "<=", ">", ">="])
        if r == 0:
            a, _ = self.num(depth - 1)
            b, _ = self.num(depth - 1)
            s = f"{a} {cmp} {b}"
            return s, s.replace("!=", "<>")
        if r == 1:
            s = f"{self.string()} {cmp} {self.string()}"
            return s, s.replace("!=", "<>")
        if r == 2:
            x = self.rng.choice([self.rng.choice(STR_COLS + INT_COLS + FLOAT_COLS), self.num(depth - 1)[0]])
            neg = self.rng.choice(["", " NOT"])
            s = f"{x} IS{neg} NULL"
            return s, s
        if r == 3:
            neg = self.rng.choice(["", " NOT"])
            if self.rng.random() < 0.3:
                # A constant tested against columns.
                a = self.rng.choice([self.int_lit(), self.float_lit(), "NULL"])
                items = [self.rng.choice(INT_COLS + FLOAT_COLS + [self.int_lit()])
                         for _ in range(self.rng.randint(1, 4))]
                s = f"{a}{neg} IN ({', '.join(items)})"
                return s, s
            a, _ = self.num(depth - 1)
            items = [self.rng.choice([self.int_lit(), self.float_lit(), "NULL", self.int_lit()])
                     for _ in range(self.rng.randint(1, 5))]
            s = f"{a}{neg} IN ({', '.join(items)})"
            return s, s
        if r == 4:
            a, _ = self.num(depth - 1)
            lo, _ = self.num(0)
            hi, _ = self.num(0)
            neg = self.rng.choice(["", " NOT"])
            s = f"{a}{neg} BETWEEN {lo} AND {hi}"
            return s, s
        if r == 5:
            x = self.rng.choice(STR_COLS)
            escape = self.rng.random() < 0.5
            p = self.pattern(escape)
            neg = self.rng.choice(["", " NOT"])
            esc = " ESCAPE '!'" if escape else ""
            if self.rng.random() < 0.3:
                return (f"{x}{neg} ILIKE {p}{esc}", f"lower({x}){neg} LIKE lower({p}){esc}")
            s = f"{x}{neg} LIKE {p}{esc}"
            return s, s
        if r == 6:
            a, ai = self.typed_num(0)
            if ai:
                v = str(self.rng.randint(-20, 20))
                s = f"CAST({a} AS VARCHAR) {self.rng.choice(['=', '<>', '<', '>'])} '{v}'"
                return s, s
            return self.pred(0)
        if r == 7:
            lit = self.rng.choice(["TRUE", "FALSE", "NULL"])
            b, sb = self.pred(0) if depth > 0 else ("i > 0", "i > 0")
            op = self.rng.choice(["AND", "OR"])
            return f"({lit} {op} {b})", f"({lit} {op} {sb})"
        if r in (8, 9):
            a, sa = self.pred(depth - 1)
            b, sb = self.pred(depth - 1)
            op = "AND" if r == 8 else "OR"
            return f"({a}) {op} ({b})", f"({sa}) {op} ({sb})"
        if r == 10:
            a, sa = self.pred(depth - 1)
            return f"NOT ({a})", f"NOT ({sa})"
        if r == 11:
            a, sa = self.pred(depth - 1)
            t = self.rng.choice(["TRUE", "FALSE", "NOT TRUE", "NOT FALSE"])
            return f"({a}) IS {t}", f"({sa}) IS {t}"
        a, sa = self.pred(depth - 1)
        b, sb = self.pred(depth - 1)
        return f"({a}) AND ({b}) OR NOT ({a})", f"({sa}) AND ({sb}) OR NOT ({sa})"


def run_sqlite(cols, filters):
    db = sqlite3.connect(":memory:")
    db.execute("PRAGMA case_sensitive_like = ON")
    db.execute("CREATE TABLE tbl (rid INTEGER, i INTEGER, j INTEGER, f REAL, g REAL, s TEXT, t TEXT)")
    names = INT_COLS + FLOAT_COLS + STR_COLS
    rows = len(cols["i"])
    db.executemany(
        "INSERT INTO tbl VALUES (?, ?, ?, ?, ?, ?, ?)",
        [(r, *[cols[c][r] for c in names]) for r in range(rows)],
    )
    out = []
    for f in filters:
        out.append([r for (r,) in db.execute(f"SELECT rid FROM tbl WHERE {f} ORDER BY rid")])
    return out


def run_engine(cols, filters, batch_rows, under=None):
    def column(c, kind):
        out = {"name": c, "type": kind, "values": cols[c]}
        if under is not None:
            out["under_nulls"] = under[c]
        return out

    request = {
        "columns": [column(c, "int64") for c in INT_COLS]
        + [column(c, "float64") for c in FLOAT_COLS]
        + [column(c, "utf8") for c in STR_COLS],
        "filters": filters,
        "batch_rows": batch_rows,
    }
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as fh:
        json.dump(request, fh)
        path = fh.name
    try:
        res = subprocess.run([DRIVER, path], capture_output=True, text=True)
        # The driver's own words (a sanitizer's report, an exception) say why it stopped.
        if res.returncode != 0:
            raise AssertionError(f"{DRIVER} exited with {res.returncode}:\n{res.stderr[-20000:]}")
    finally:
        os.unlink(path)
    return [json.loads(line) for line in res.stdout.splitlines()]


class SqliteDifferentialTest(unittest.TestCase):
    def check(self, cols, pairs, batch_rows, under=None):
        engine = run_engine(cols, [p[0] for p in pairs], batch_rows, under)
        lite = run_sqlite(cols, [p[1] for p in pairs])
        self.assertEqual(len(engine), len(pairs))
        for (text, lite_text), got, want in zip(pairs, engine, lite):
            self.assertNotIn("error", got, f"engine failed on {text!r}: {got.get('error')}")
            self.assertEqual(got["rows"], want, f"filter {text!r} (sqlite: {lite_text!r})")
            self.assertEqual(got["simplified_rows"], want,
                             f"simplified filter {got['simplified']!r} of {text!r}")
            self.assertEqual(got["guaranteed_rows"], want,
                             f"filter {text!r} simplified under per-batch guarantees")
            self.assertEqual(got["unparsed_rows"], want,
                             f"unparsed filter {got['unparsed']!r} of {text!r}")

    def test_fixed_cases(self):
        # Hand-picked cases for three-valued logic, escapes and casts.
        rng = random.Random(1)
        cols = random_table(rng, 40)
        fixed = [
            "i > 3 AND NULL", "i > 3 OR NULL", "NOT (i > 3 OR NULL)", "i IN (1, NULL, 2)",
            "i NOT IN (1, NULL, 2)", "i NOT IN (1, 2)", "(i > 0) IS NOT TRUE",
            "(i > 0) IS FALSE", "s LIKE 'a!%' ESCAPE '!'", "s LIKE '%!_%' ESCAPE '!'",
            "CAST(f AS BIGINT) = 2", "CAST(i AS VARCHAR) < '1'", "f BETWEEN i AND j",
            "i / 2 = -3", "i % 3 = -1", "-i > 5", "5 < i", "i IN (3)", "i = 1 + 2",
            "i NOT BETWEEN 1 AND NULL", "s = 'a' OR s IS NULL",
            # Long IN lists and ranges that per-batch value ranges can decide.
            "i IN (1, 2, 3, 4, 5)", "i NOT IN (1, 2, 3, 4, NULL)", "i NOT IN (-1, 2, 3, 4, 5)",
            "i BETWEEN 2 AND 4", "i NOT BETWEEN 2 AND 4", "i > 3 AND (j IS NULL OR NULL)",
            # A constant on the left of a list of columns; a bare NULL filter.
            "7 IN (j)", "7 IN (j, 1)", "'a' IN (s, 'b')", "NULL IN (j)", "7 NOT IN (j, 1)",
            "2.5 IN (f, g, 3)", "NULL", "NOT NULL", "NULL OR NULL", "(NULL)",
            # An escape character of more than one byte.
            "s LIKE 'aé%%' ESCAPE 'é'", "s LIKE 'é_%' ESCAPE 'é'", "s NOT LIKE '%é%' ESCAPE 'é'",
            # Chains longer than the parser's nesting limit must read back after unparsing.
            " AND ".join(f"i > {k}" for k in range(-25, 35)),
            " OR ".join(f"i = {k}" for k in range(-25, 35)),
            " + ".join(["i"] * 60) + " > 10",
            # A long literal list is a hash lookup; -0.0 equals 0.
            "i IN (" + ", ".join(str(k) for k in range(-300, 300, 3)) + ")",
            "f IN (-0.0, 1.5, NULL)", "f NOT IN (0.0, 2.25)",
        ]
        self.check(cols, [(f, f) for f in fixed], 7)
        # The same with values under the nulls.
        self.check(cols, [(f, f) for f in fixed], 7, under_nulls(random.Random(2), cols))

    def test_random_filters(self):
        rng = random.Random(SEED)
        for round_no in range(ROUNDS):
            cols = random_table(rng, rng.randint(1, 60))
            gen = Gen(rng)
            pairs = [gen.pred(rng.randint(1, 3)) for _ in range(150)]
            # Every other round the null rows' slots hold values (drawn apart, so that the
            # rounds' tables and filters stay those of the seed).
            slots = random.Random(SEED * 1000 + round_no)
            under = under_nulls(slots, cols) if slots.random() < 0.5 else None
            with self.subTest(round=round_no, seed=SEED, under_nulls=under is not None):
                self.check(cols, pairs, rng.choice([1, 5, 16, 64]), under)


if __name__ == "__main__":
    DRIVER = sys.argv.pop(1)
    unittest.main()
