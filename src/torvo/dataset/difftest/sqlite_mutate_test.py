"""Differential test of delete and update: random tables with NULLs, random scripts of DELETE
and UPDATE whose filters come from the query engine's filter generator, run by the engine and by
SQLite over the same rows. After every step the reported count equals SQLite's changes() and the
live rows agree (order-free); a step the engine refuses leaves its rows unchanged. Each script
runs with stable row ids on and off, storage 2.0 and 2.1, and a tiny max_rows_per_file. Columns
computed or retyped after deletes, over values only the deleted rows hold, are computed as SQLite
computes them over the live rows, on every layout (ValuesOfDeletedRowsTest).

Usage: sqlite_mutate_test.py PATH_TO_torvo_mutate_driver
"""

import importlib.util
import json
import os
import random
import re
import sqlite3
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
HARNESS = os.path.join(HERE, "..", "..", "..", "platform", "query", "difftest",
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
        res = subprocess.run([DRIVER, path], capture_output=True, text=True)
        # The driver's own words (a sanitizer's report, an exception) say why it stopped.
        if res.returncode != 0:
            raise AssertionError(f"{DRIVER} exited with {res.returncode}:\n{res.stderr[-20000:]}")
    finally:
        os.unlink(path)
    lines = [json.loads(line) for line in res.stdout.splitlines()]
    steps = [line for line in lines if "history" not in line]
    if options.get("stable_row_ids"):
        for line in steps:
            line["rows"] = [row[:-3] for row in line["rows"]]
    return steps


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



# Schema changes, appends, indexes, row versions and time travel.

KIND_OF = {"Int64": "int", "Int32": "int", "Float64": "float", "Utf8": "str"}
ENGINE_TYPE = {"int64": "Int64", "int32": "Int32", "float64": "Float64", "utf8": "Utf8"}
BASE_TYPES = ([("rid", "Int64")] + [(c, "Int64") for c in H.INT_COLS]
              + [(c, "Float64") for c in H.FLOAT_COLS] + [(c, "Utf8") for c in H.STR_COLS])
BASE_LISTS = (list(H.INT_COLS), list(H.FLOAT_COLS), list(H.STR_COLS))


class Columns:
    """The table's columns in order, with their engine types; the generator's lists follow."""

    def __init__(self):
        self.cols = list(BASE_TYPES)

    def names(self):
        return [n for n, _ in self.cols]

    def of_kind(self, kind):
        return [n for n, t in self.cols if n != "rid" and KIND_OF[t] == kind]

    def point_generator(self):
        H.INT_COLS = self.of_kind("int")
        H.FLOAT_COLS = self.of_kind("float")
        H.STR_COLS = self.of_kind("str")

    def type_of(self, name):
        return dict(self.cols)[name]

    def set_type(self, name, t):
        self.cols = [(n, t if n == name else old) for n, old in self.cols]


def random_value(rng, kind):
    if rng.random() < 0.2:
        return None
    if kind == "int":
        return rng.randint(-20, 20)
    if kind == "float":
        return rng.randint(-40, 40) / 4.0
    return "".join(rng.choice(H.ALPHABET) for _ in range(rng.randint(0, 4)))


def assignments(rng, cols):
    """One SET list over the current columns, evaluated on the row as it was."""
    ints, floats, strs = cols.of_kind("int"), cols.of_kind("float"), cols.of_kind("str")
    choices = []
    for group in (ints, floats, strs):
        if len(group) >= 2:
            a, b = rng.sample(group, 2)
            choices.append([[a, b], [b, a]])
    a = rng.choice(ints)
    choices.append([[a, f"{a} + 1"]])
    if len(floats) >= 2:
        a, b = rng.sample(floats, 2)
        choices.append([[a, f"{a} * 2"], [b, a]])
    if len(ints) >= 2:
        a, b = rng.sample(ints, 2)
        choices.append([[rng.choice(strs), "'zz'"], [a, f"{a} - {b}"]])
    return rng.choice(choices)


def number_expression(rng, gen, cols):
    """A numeric expression over at least one column, with its kind."""
    numeric = cols.of_kind("int") + cols.of_kind("float")
    for _ in range(30):
        sql, is_int = gen.typed_num(2)
        if is_int is not None and any(
                re.search(rf"\b{re.escape(c)}\b", sql) for c in numeric):
            return sql, "int" if is_int else "float"
    c = rng.choice(cols.of_kind("int"))
    return f"{c} * 3", "int"


class Script:
    """A random script with its SQLite statements; the columns it ends with."""

    def __init__(self, rng, steps, next_rid):
        self.ops = []
        cols = Columns()
        gen = H.Gen(rng)
        serial = 0
        for _ in range(steps):
            serial += 1
            cols.point_generator()
            r = rng.random()
            if r < 0.22:
                engine, lite = gen.pred(rng.randint(0, 2))
                self.ops.append(({"kind": "delete", "filter": engine},
                                 [f"DELETE FROM tbl WHERE {lite}"], lite))
            elif r < 0.44:
                engine, lite = gen.pred(rng.randint(0, 2))
                sets = assignments(rng, cols)
                clause = ", ".join(f"{c} = {e}" for c, e in sets)
                self.ops.append(({"kind": "update", "filter": engine, "set": sets},
                                 [f"UPDATE tbl SET {clause} WHERE {lite}"], lite))
            elif r < 0.56:
                expr, kind = number_expression(rng, gen, cols)
                name = f"x{serial}"
                self.ops.append(({"kind": "add_expr", "name": name, "expr": expr, "want": kind},
                                 [f"ALTER TABLE tbl ADD COLUMN {name}",
                                  f"UPDATE tbl SET {name} = {expr}"], None))
                cols.cols.append((name, "Int64" if kind == "int" else "Float64"))
            elif r < 0.64:
                t = rng.choice(["int64", "float64", "utf8"])
                name = f"n{serial}"
                self.ops.append(({"kind": "add_null", "name": name, "type": t},
                                 [f"ALTER TABLE tbl ADD COLUMN {name}"], None))
                cols.cols.append((name, ENGINE_TYPE[t]))
            elif r < 0.72:
                droppable = [n for n, t in cols.cols
                             if n != "rid" and len(cols.of_kind(KIND_OF[t])) >= 2]
                if not droppable:
                    continue
                name = rng.choice(droppable)
                self.ops.append(({"kind": "drop", "columns": [name]},
                                 [f"ALTER TABLE tbl DROP COLUMN {name}"], None))
                cols.cols = [(n, t) for n, t in cols.cols if n != name]
            elif r < 0.81:
                name = rng.choice(cols.names()[1:])
                to = f"{name.split('_')[0]}_r{serial}"
                self.ops.append(({"kind": "rename", "column": name, "to": to},
                                 [f"ALTER TABLE tbl RENAME COLUMN {name} TO {to}"], None))
                cols.cols = [(to if n == name else n, t) for n, t in cols.cols]
            elif r < 0.88:
                name = rng.choice(cols.of_kind("int"))
                t = "int64" if cols.type_of(name) == "Int32" else "int32"
                self.ops.append(({"kind": "cast", "column": name, "type": t}, [], None))
                cols.set_type(name, ENGINE_TYPE[t])
            else:
                n = rng.randint(1, 4)
                rows = {"rid": list(range(next_rid, next_rid + n))}
                next_rid += n
                for name, t in cols.cols[1:]:
                    rows[name] = [random_value(rng, KIND_OF[t]) for _ in range(n)]
                names = cols.names()
                inserts = [
                    (f"INSERT INTO tbl ({', '.join(names)}) VALUES "
                     f"({', '.join('?' for _ in names)})",
                     [rows[c][k] for c in names]) for k in range(n)]
                self.ops.append(({"kind": "append", "rows": rows}, inserts, None))


def run_driver(request):
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as fh:
        json.dump(request, fh)
        path = fh.name
    try:
        res = subprocess.run([DRIVER, path], capture_output=True, text=True)
    finally:
        os.unlink(path)
    if res.returncode != 0:
        raise AssertionError(f"driver failed: {res.stderr}")
    return [json.loads(line) for line in res.stdout.splitlines()]


def sqlite_schema(db):
    return [row[1] for row in db.execute("PRAGMA table_info(tbl)")]


class SchemaHistoryTest(unittest.TestCase):
    LAYOUTS = (
        {"version": "2.0", "stable_row_ids": False, "max_rows_per_file": 1024},
        {"version": "2.1", "stable_row_ids": True, "max_rows_per_file": 3,
         "indexes": [["i", "btree"], ["s", "bitmap"]]},
        {"version": "2.0", "stable_row_ids": True, "max_rows_per_file": 5},
        {"version": "2.1", "stable_row_ids": False, "max_rows_per_file": 4,
         "indexes": [["j", "btree"]]},
        {"version": "2.0", "stable_row_ids": True, "max_rows_per_file": 1024,
         "indexes": [["i", "btree"]]},
    )

    def tearDown(self):
        H.INT_COLS, H.FLOAT_COLS, H.STR_COLS = (list(x) for x in BASE_LISTS)

    def check_script(self, rows, cols, script, layout, where):
        stable = layout["stable_row_ids"]
        db = sqlite3.connect(":memory:")
        db.execute("PRAGMA case_sensitive_like = ON")
        db.execute("CREATE TABLE tbl (rid INTEGER, i INTEGER, j INTEGER, f REAL, g REAL, "
                   "s TEXT, t TEXT)")
        db.executemany("INSERT INTO tbl VALUES (?, ?, ?, ?, ?, ?, ?)",
                       [tuple(cols[c][r] for c in NAMES) for r in range(rows)])
        with tempfile.TemporaryDirectory() as tmp:
            request = {"columns": [{"name": n, "type": {"Int64": "int64", "Float64": "float64",
                                                        "Utf8": "utf8"}[t],
                                    "values": cols[n]} for n, t in BASE_TYPES],
                       "ops": [op for op, _, _ in script.ops], "uri": os.path.join(tmp, "t")}
            request.update(layout)
            lines = run_driver(request)
            cold = run_driver({"uri": request["uri"], "reopen": True,
                               "stable_row_ids": stable})
        self.assertEqual(len(lines), len(script.ops) + 1, where)
        history = lines.pop()["history"]

        version = 1 + len(layout.get("indexes", []))
        types = dict(BASE_TYPES)
        # rid -> [_rowid, created, last updated]; every stable id ever seen -> its rid.
        meta = {r: [None, 1, 1] for r in range(rows)}
        owner = {}
        if stable:
            for row in history[0]["rows"]:
                self.assertNotIn(row[-3], owner, where)
                owner[row[-3]] = row[0]
                meta[row[0]][0] = row[-3]

        def expected():
            names = sqlite_schema(db)
            want = sorted(list(r) for r in db.execute(f"SELECT {', '.join(names)} FROM tbl"))
            if stable:
                want = [r + meta[r[0]] for r in want]
            return [[n, types[n]] for n in names], want

        snapshots = {}
        for v in range(1, version + 1):
            snapshots[v] = expected()
        refused = 0
        for (op, statements, lite), got in zip(script.ops, lines):
            step = f"{where}: {op}"
            if "error" in got:
                self.assertIn(op["kind"], ("delete", "update"), step + " " + got["error"])
                refused += 1
                self.assertEqual(got["version"], version, step)
                self.assertEqual([got["schema"], got["rows"]], list(snapshots[version]), step)
                continue
            version += 1
            self.assertEqual(got["version"], version, step)
            changed = []
            if op["kind"] == "update":
                changed = [r for (r,) in db.execute(f"SELECT rid FROM tbl WHERE {lite}")]
            count = None
            for sql in statements:
                cur = db.execute(*sql) if isinstance(sql, tuple) else db.execute(sql)
                if count is None:
                    count = cur.rowcount
            if op["kind"] in ("delete", "update"):
                self.assertEqual(got["count"], count, step)
            for r in changed:
                meta[r][2] = version
            if op["kind"] == "add_expr":
                added = dict(got["schema"])[op["name"]]
                self.assertEqual(KIND_OF.get(added), op["want"], step)
                types[op["name"]] = added
            elif op["kind"] == "add_null":
                types[op["name"]] = ENGINE_TYPE[op["type"]]
            elif op["kind"] == "rename":
                types[op["to"]] = types.pop(op["column"])
            elif op["kind"] == "cast":
                types[op["column"]] = ENGINE_TYPE[op["type"]]
            elif op["kind"] == "append":
                for r in op["rows"]["rid"]:
                    meta[r] = [None, version, version]
            if stable:
                # Stable ids: kept across updates, never reused, new ones above all earlier.
                highest = max(owner, default=-1)
                for row in got["rows"]:
                    rid, rowid = row[0], row[-3]
                    if meta[rid][0] is None:
                        self.assertNotIn(rowid, owner, step)
                        if op["kind"] == "append":
                            self.assertGreater(rowid, highest, step)
                        meta[rid][0] = rowid
                        owner[rowid] = rid
            snapshots[version] = expected()
            self.assertEqual([got["schema"], got["rows"]], list(snapshots[version]), step)
        # Every version, checked out afterwards in the same process and after a cold open.
        for name, listing in (("warm", history), ("cold", cold[0]["history"])):
            self.assertEqual([h["version"] for h in listing], list(range(1, version + 1)),
                             f"{where} {name}")
            for h in listing:
                self.assertEqual([h["schema"], h["rows"]], list(snapshots[h["version"]]),
                                 f"{where} {name} version {h['version']}")
        return refused, len(script.ops)

    def test_schema_changes_appends_and_old_versions_agree_with_sqlite(self):
        rng = random.Random(SEED + 1)
        refused = steps = 0
        kinds = set()
        for round_ in range(ROUNDS):
            self.tearDown()
            rows = rng.randint(5, 30)
            cols = H.random_table(rng, rows)
            cols["rid"] = list(range(rows))
            script = Script(rng, 12, rows)
            self.tearDown()
            kinds.update(op["kind"] for op, _, _ in script.ops)
            for layout in self.LAYOUTS:
                a, b = self.check_script(rows, cols, script, layout, f"round {round_} {layout}")
                refused += a
                steps += b
        self.assertEqual(kinds, {"delete", "update", "add_expr", "add_null", "drop", "rename",
                                 "cast", "append"})
        self.assertLess(refused, steps // 4, f"{refused} of {steps} steps refused")


class ValuesOfDeletedRowsTest(unittest.TestCase):
    """A column computed or retyped after rows were deleted is computed on the live rows only:
    a value only deleted rows hold (one that fails a cast, or overflows) fails nothing, on every
    layout, as SQLite, which holds the live rows only, computes it."""

    COLUMNS = [("rid", "int64", [0, 1, 2, 3]), ("s", "utf8", ["1", "2", "x", "4"]),
               ("v", "int64", [1, 2, 300000000000, 4])]
    # (steps before, as the engine's op and SQLite's statement)
    BEFORE = [
        [({"kind": "delete", "filter": "rid = 2"}, "DELETE FROM tbl WHERE rid = 2")],
        # The failing values come with an update, then go with a delete.
        [({"kind": "update", "filter": "rid = 1", "set": [["s", "'y'"], ["v", "v * 99999999999"]]},
          "UPDATE tbl SET s = 'y', v = v * 99999999999 WHERE rid = 1"),
         ({"kind": "delete", "filter": "rid = 1 OR rid = 2"},
          "DELETE FROM tbl WHERE rid = 1 OR rid = 2")],
    ]
    CHANGES = [
        ({"kind": "add_expr", "name": "n", "expr": "CAST(s AS BIGINT)"},
         ["ALTER TABLE tbl ADD COLUMN n", "UPDATE tbl SET n = CAST(s AS INTEGER)"]),
        ({"kind": "add_expr", "name": "m", "expr": "v * 1000000000"},
         ["ALTER TABLE tbl ADD COLUMN m", "UPDATE tbl SET m = v * 1000000000"]),
        ({"kind": "cast", "column": "v", "type": "int32"}, []),
    ]
    LAYOUTS = [{"version": v, "stable_row_ids": stable, "max_rows_per_file": rows}
               for v in ("legacy", "2.0", "2.1", "2.2")
               for stable, rows in ((False, 1024), (True, 3))]

    def test_changes_after_deletes_agree_with_sqlite(self):
        for layout in self.LAYOUTS:
            for before in self.BEFORE:
                for change, statements in self.CHANGES:
                    where = f"{layout} {[op for op, _ in before]} {change}"
                    with self.subTest(where):
                        self.check_change(layout, before, change, statements, where)

    def check_change(self, layout, before, change, statements, where):
        db = sqlite3.connect(":memory:")
        db.execute("CREATE TABLE tbl (rid INTEGER, s TEXT, v INTEGER)")
        db.executemany("INSERT INTO tbl VALUES (?, ?, ?)",
                       list(zip(*(values for _, _, values in self.COLUMNS))))
        for _, sql in before:
            db.execute(sql)
        for sql in statements:
            db.execute(sql)
        request = {"columns": [{"name": n, "type": t, "values": v}
                               for n, t, v in self.COLUMNS],
                   "ops": [op for op, _ in before] + [change]}
        request.update(layout)
        lines = run_driver(request)
        got = lines[len(before)]
        self.assertNotIn("error", got, where)
        names = [n for n, _ in got["schema"]]
        want = [list(r) for r in
                db.execute(f"SELECT {', '.join(names)} FROM tbl ORDER BY rid")]
        self.assertEqual([r[:len(names)] for r in got["rows"]], want, where)


if __name__ == "__main__":
    DRIVER = sys.argv.pop(1)
    unittest.main()
