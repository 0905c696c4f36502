"""Random check of scan requests: random tables and random requests, each answer compared with
an exact model of the rows.

Usage: scan_requests.py PATH_TO_torvo_scan_request_driver [--seeds N] [--start S] [--jobs J]
                        [--requests R] [--keep DIR]

Each seed builds one table (one to four appends split into files of a few rows, so several
fragments; deletes by id, some emptying whole fragments; int64, int32, float64 with NaN, +-inf
and -0, text with NULLs and a letter beyond ASCII, booleans and dates, a column whose name holds
a backtick, which every request names quoted; stable row ids on or off;
data-file versions 0.1, 2.0 and 2.1; scalar indexes on some columns) and asks it R requests.
A request draws a projection (columns, expressions or an aggregate), a filter, an ordering, a
limit and an offset (0, 1, past the end), the system columns, deleted rows, a subset of the
fragments in any order, and the settings that must not change rows: batch size (0, 1, tiny,
huge) with or without strict sizes and the process's default batch size, fragment read-ahead,
I/O buffer size, early-read policy and late columns, reader options, index use and pushdown
scans.

The model is this file's own, not SQLite, because SQLite keeps no NaN and has no -0 in its
ordering; the filters are plain enough that SQLite's meaning and the model's agree everywhere
else. What it holds the engine to:
- filters: three-valued logic, IEEE comparisons (NaN unequal to everything, -0 = +0);
- ordering: floats in IEEE total order (-inf < ... < -0 < +0 < ... < +inf < NaN), text by
  bytes, false < true, nulls first or last per key; an ordering ending in the unique id is
  checked row for row, others by the order of their keys and the rows as a multiset (limits and
  offsets are drawn only with the former);
- without an ordering the rows come in fragment order (the subset's order when one is given)
  and row order within a fragment, limits and offsets counting the rows after the filter;
- min and max in the same total order as the ordering (a NaN is the largest), count(*) and
  count(column) (NaN counts, NULL does not), one row over no rows, groups in any order;
- expressions: integer arithmetic truncating toward zero, IEEE float arithmetic, casts to
  DOUBLE and STRING, upper();
- _rowid is the stable id (the row's place in insertion order) or else the row address,
  fragment id << 32 | offset; with deleted rows, every physical row of the fragments read comes
  back, a deleted one with its stored values and a null _rowid (its address kept), the filter
  judging what it shows (a filter on _rowid never finds it), whatever index could answer the
  filter; a limit or offset then comes after a filter or an ordering and is refused without
  either;
- filters on _rowid and _rowaddr beside the table's columns, on every data-file version;
- the row version columns, asked for and filtered on: the version of each row's append in a
  table of stable row ids, else 1 (null for a deleted row shown);
- legacy (0.1) files store an empty text as a null and read it back so;
- batch sizes: no batch of a read holds more than a size the request gives (0 counts as 1); with
  strict sizes every batch but the last holds exactly the process's TORVO_DEFAULT_BATCH_SIZE
  (drawn per seed: unset, 1, 3, 100 or a text that is no count), else the request's size, else
  8,192;
- refusals the requests must meet: deleted rows without _rowid, an aggregate with a limit,
  an offset or an ordering, an ordering by an unknown column.
"""

import argparse
import collections
import functools
import json
import math
import os
import random
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

NAN = float("nan")
INF = float("inf")
LETTERS = ["a", "b", "B", "z", "é", " "]
# "n`m" stands for the names a write takes that are no identifier: requests write it quoted.
KINDS = {"id": "int64", "i": "int32", "j": "int64", "f": "float64", "g": "float64",
         "s": "utf8", "t": "utf8", "b": "bool", "d": "date32", "n`m": "int64"}
FIXED_WIDTH = {"int64", "int32", "float64", "bool", "date32"}


# ---- values ----------------------------------------------------------------------------------

def float_in(v):
    if v is None:
        return None
    if math.isnan(v):
        return "nan"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    if v == 0 and math.copysign(1, v) < 0:
        return "-0"
    return v


def float_out(text):
    return {"nan": NAN, "inf": INF, "-inf": -INF, "-0": -0.0}.get(text) if text in (
        "nan", "inf", "-inf", "-0") else float(text)


def same_value(a, b):
    """Equality of model values, NaN equal to NaN and -0 unequal to +0."""
    if isinstance(a, float) and isinstance(b, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    if isinstance(a, bool) or isinstance(b, bool):
        return a is b
    return a == b


def ascii_upper(text):
    return "".join(chr(ord(ch) - 32) if "a" <= ch <= "z" else ch for ch in text)


def total_key(v):
    """A key giving floats their IEEE total order and other values their own."""
    if isinstance(v, float):
        if math.isnan(v):
            return (1, 0.0, 0)
        return (0, v, 0 if math.copysign(1, v) < 0 else 1)
    return v


# ---- filters: (engine text, evaluator over a row giving True, False or None) ----------------

def sql_literal(kind, v):
    if kind == "utf8":
        return "'" + v.replace("'", "''") + "'"
    if kind == "bool":
        return "true" if v else "false"
    if kind == "date32":
        import datetime
        day = datetime.date(1970, 1, 1) + datetime.timedelta(days=v)
        return f"DATE '{day.isoformat()}'"
    if kind == "float64":
        return repr(float(v))
    return str(v)


def ref(name):
    """A column as SQL and field paths name it: in backticks (one doubled) unless plain."""
    if name and all(ch.isalnum() or ch == "_" for ch in name):
        return name
    return "`" + name.replace("`", "``") + "`"


def compare(op, a, b):
    if a is None or b is None:
        return None
    return {"=": a == b, "<>": a != b, "<": a < b, "<=": a <= b, ">": a > b, ">=": a >= b}[op]


class Gen:
    def __init__(self, rng, columns):
        self.rng = rng
        self.columns = columns

    def value(self, kind):
        r = self.rng
        if kind in ("int64", "int32"):
            return r.randint(-6, 6)
        if kind == "float64":
            return r.choice([0.0, -0.0, 1.5, -2.25, 3.0, 0.1, INF, -INF, NAN, 7.0, -1.0])
        if kind == "utf8":
            return "".join(r.choice(LETTERS) for _ in range(r.randint(0, 3)))
        if kind == "bool":
            return r.random() < 0.5
        return r.randint(-3, 20)  # date32

    def literal(self, kind):
        v = self.value(kind)
        while kind == "float64" and not math.isfinite(v):
            v = self.value(kind)
        return v

    def atom(self):
        r = self.rng
        if r.random() < 0.08:
            # The system columns, by stable ids (small numbers) or addresses (fragment << 32).
            name = r.choice(["_rowid", "_rowaddr", "_rowoffset", "_row_created_at_version",
                             "_row_last_updated_at_version"])
            pool = [0, 1, 2, 3, 5, 9, 1 << 32, (1 << 32) + 1, (2 << 32) + 2, (3 << 32)]
            if "version" in name:
                pool = [0, 1, 2, 3, 4, 5]
            if r.random() < 0.4:
                vals = r.sample(pool, r.randint(1, 4))
                return (f"{name} IN ({', '.join(map(str, vals))})",
                        lambda row: None if row[name] is None else row[name] in vals)
            op = r.choice(["=", "<", ">=", "<>"])
            v = r.choice(pool)
            return (f"{name} {op} {v}", lambda row: compare(op, row[name], v))
        name = r.choice([c for c in self.columns])
        kind = KINDS[name]
        roll = r.random()
        if roll < 0.15:
            neg = r.random() < 0.5
            return (f"{ref(name)} IS {'NOT ' if neg else ''}NULL",
                    lambda row: (row[name] is not None) if neg else (row[name] is None))
        if kind == "bool" and roll < 0.4:
            return (ref(name), lambda row: row[name])
        if roll < 0.3 and kind != "bool":
            vals = [self.literal(kind) for _ in range(r.randint(1, 3))]
            text = f"{ref(name)} IN ({', '.join(sql_literal(kind, v) for v in vals)})"

            def is_in(row):
                x = row[name]
                if x is None:
                    return None
                return any(x == v for v in vals)
            return (text, is_in)
        op = r.choice(["=", "<>", "<", "<=", ">", ">="])
        if kind == "bool":
            op = r.choice(["=", "<>"])
        v = self.literal(kind)
        return (f"{ref(name)} {op} {sql_literal(kind, v)}",
                lambda row: compare(op, row[name], v))

    def filter(self, depth=0):
        r = self.rng
        if depth > 1 or r.random() < 0.5:
            return self.atom()
        a = self.filter(depth + 1)
        roll = r.random()
        if roll < 0.2:
            return (f"NOT ({a[0]})", lambda row: None if a[1](row) is None else not a[1](row))
        b = self.filter(depth + 1)
        if roll < 0.6:
            def both(row):
                x, y = a[1](row), b[1](row)
                if x is False or y is False:
                    return False
                return None if x is None or y is None else True
            return (f"({a[0]}) AND ({b[0]})", both)

        def either(row):
            x, y = a[1](row), b[1](row)
            if x is True or y is True:
                return True
            return None if x is None or y is None else False
        return (f"({a[0]}) OR ({b[0]})", either)

    # Expressions: (text, evaluator, kind of the result).
    def expression(self):
        r = self.rng
        ints = [c for c in self.columns if KINDS[c] in ("int64", "int32")]
        floats = [c for c in self.columns if KINDS[c] == "float64"]
        texts = [c for c in self.columns if KINDS[c] == "utf8"]
        forms = []
        if ints:
            c = r.choice(ints)
            k = r.choice([1, 2, 3, -4])
            forms += [
                (f"{ref(c)} + {k}", lambda row: None if row[c] is None else row[c] + k, "int"),
                (f"{ref(c)} * {k}", lambda row: None if row[c] is None else row[c] * k, "int"),
                (f"{ref(c)} - {k}", lambda row: None if row[c] is None else row[c] - k, "int"),
                (f"{ref(c)} / {k}",
                 lambda row: None if row[c] is None else int(row[c] / k), "int"),
                (f"{ref(c)} % {k}",
                 lambda row: None if row[c] is None else int(math.fmod(row[c], k)), "int"),
                (f"CAST({ref(c)} AS DOUBLE)",
                 lambda row: None if row[c] is None else float(row[c]), "float"),
                (f"CAST({ref(c)} AS STRING)",
                 lambda row: None if row[c] is None else str(row[c]), "other"),
                (f"{ref(c)} > {k}", lambda row: compare(">", row[c], k), "other"),
            ]
        if floats:
            cf = r.choice(floats)
            kf = r.choice([2.0, -1.0, 0.5])
            forms += [
                (f"{ref(cf)} * {kf!r}",
                 lambda row: None if row[cf] is None else row[cf] * kf, "float"),
                (f"{ref(cf)} + {kf!r}",
                 lambda row: None if row[cf] is None else row[cf] + kf, "float"),
                (f"-{ref(cf)}", lambda row: None if row[cf] is None else -row[cf], "float"),
                (ref(cf), lambda row: row[cf], "float"),
            ]
        if texts:
            ct = r.choice(texts)
            forms += [
                (f"upper({ref(ct)})", lambda row: None if row[ct] is None else ascii_upper(row[ct]),
                 "other"),
                (f"{ref(ct)} IS NULL", lambda row: row[ct] is None, "other"),
            ]
        return r.choice(forms)


# ---- the table -------------------------------------------------------------------------------

def draw_table(rng):
    version = rng.choice(["0.1", "2.0", "2.1"])
    names = ["id"] + rng.sample([c for c in KINDS if c != "id"], rng.randint(2, 6))
    gen = Gen(rng, names)
    nulls = {c: (rng.random() < 0.7 and (version != "0.1" or KINDS[c] not in FIXED_WIDTH))
             for c in names}
    nulls["id"] = False
    appends, rows = [], []
    for _ in range(rng.randint(1, 4)):
        n = rng.choice([0, 1, 3, 5, 9, 14]) if appends else rng.choice([1, 4, 9, 17])
        if n == 0:
            continue
        chunk = []
        for _ in range(n):
            # Each append commits one version, the first creating the table at version 1.
            row = {"id": len(rows) + len(chunk), "_append_version": len(appends) + 1}
            for c in names[1:]:
                row[c] = None if nulls[c] and rng.random() < 0.25 else gen.value(KINDS[c])
                if version == "0.1" and row[c] == "":
                    # Legacy files store an empty text as a null: written as it is, read as null.
                    row[c] = None
                    row["_written_" + c] = ""
            chunk.append(row)
        appends.append({c: [float_in(r[c]) if KINDS[c] == "float64"
                            else r.get("_written_" + c, r[c]) for r in chunk] for c in names})
        rows.extend(chunk)
    deleted = set()
    deletes = []
    for _ in range(rng.choice([0, 1, 1, 2])):
        roll = rng.random()
        if roll < 0.3:
            lo = rng.randrange(len(rows))
            ids = list(range(lo, min(len(rows), lo + rng.randint(2, 8))))
        else:
            ids = rng.sample(range(len(rows)), min(len(rows), rng.randint(1, 4)))
        deletes.append(f"id IN ({', '.join(map(str, ids))})")
        deleted.update(ids)
    indexes = []
    if rng.random() < 0.4:
        for c in rng.sample(names, min(len(names), rng.randint(1, 2))):
            if KINDS[c] == "float64":
                continue
            indexes.append([c, rng.choice(["btree", "bitmap", "zonemap"])])
    indexes = [[ref(c), kind] for c, kind in indexes]
    spec = {"columns": [{"name": c, "type": KINDS[c]} for c in names], "appends": appends,
            "deletes": deletes, "max_rows_per_file": rng.choice([2, 3, 5, 8, 1024]),
            "stable_row_ids": rng.random() < 0.5, "version": version, "indexes": indexes,
            "index_first": rng.random() < 0.5}
    return spec, names, rows, deleted


def place_rows(rows, first_fragments, stable):
    """Gives each row its fragment, offset, address and id from the fragments the appends
    wrote (in row order)."""
    it = iter(rows)
    for frag_id, physical in first_fragments:
        for off in range(physical):
            row = next(it)
            row["_frag"] = frag_id
            row["_off"] = off
            row["_rowaddr"] = (frag_id << 32) | off
            row["_stable"] = row["id"]
    for row in rows:
        row["_rowid"] = row["_stable"] if stable else row["_rowaddr"]
        # A table of stable row ids records the version of each row's append (deletes change no
        # row's versions); another records none, and each row then counts as of version 1.
        version = row["_append_version"] if stable else 1
        row["_row_created_at_version"] = row["_row_last_updated_at_version"] = version


# ---- requests and their model answers --------------------------------------------------------

class Expect:
    """A model answer: names, kinds, rows; or an error text; and how to compare."""

    def __init__(self, names=None, kinds=None, rows=None, error=None, exact=True, keys=None,
                 unordered=False):
        self.names, self.kinds, self.rows, self.error = names, kinds, rows, error
        self.exact, self.keys, self.unordered = exact, keys, unordered


def sort_rows(rows, ordering):
    def cmp(a, b):
        for col, asc, nulls_first in ordering:
            x, y = a[col], b[col]
            if x is None or y is None:
                if x is None and y is None:
                    continue
                return (-1 if nulls_first else 1) * (1 if x is None else -1)
            kx, ky = total_key(x), total_key(y)
            if kx != ky:
                s = -1 if kx < ky else 1
                return s if asc else -s
        return 0
    return sorted(rows, key=functools.cmp_to_key(cmp)), cmp


def draw_request(rng, names, fragments):
    req = {}
    gen = Gen(rng, names)
    filt = gen.filter() if rng.random() < 0.6 else None
    if filt:
        req["filter"] = filt[0]
    shape = rng.random()
    if shape < 0.15:
        groupable = [c for c in names if KINDS[c] in ("int32", "bool", "utf8", "date32")]
        group = rng.sample(groupable, min(len(groupable), rng.randint(0, 2)))
        calls = []
        for k in range(rng.randint(1, 4)):
            kind = rng.choice(["count", "min", "max"])
            col = None if kind == "count" and rng.random() < 0.5 else rng.choice(names)
            calls.append([kind, col, f"a{k}"])
        req["aggregate"] = {"group_by": group, "calls": calls}
        if rng.random() < 0.1:
            # Settings of output rows, which an aggregate has none of: refused.
            key = rng.choice(["limit", "offset", "ordering", "columns", "with_row_id",
                              "with_row_address", "strict_batch_size"])
            req[key] = {"ordering": [["id", True, False]], "columns": ["id"],
                        "limit": 1, "offset": 1}.get(key, True)
    elif shape < 0.4:
        exprs = [gen.expression() for _ in range(rng.randint(1, 3))]
        req["expressions"] = [[f"e{k}", e[0]] for k, e in enumerate(exprs)]
        req["_exprs"] = exprs
    elif rng.random() < 0.7:
        req["columns"] = rng.sample(names, rng.randint(1, len(names)))
        if rng.random() < 0.2:
            req["columns"].insert(rng.randint(0, len(req["columns"])), "_rowoffset")
        for version in ("_row_created_at_version", "_row_last_updated_at_version"):
            if rng.random() < 0.15:
                req["columns"].insert(rng.randint(0, len(req["columns"])), version)
    if "aggregate" not in req:
        if rng.random() < 0.3:
            req["with_row_id"] = True
        if rng.random() < 0.25:
            req["with_row_address"] = True
        if rng.random() < 0.5:
            keys = [[c, rng.random() < 0.5, rng.random() < 0.5]
                    for c in rng.sample(names, rng.randint(1, min(3, len(names))))]
            tie = rng.random() < 0.8
            if tie:
                keys = [k for k in keys if k[0] != "id"] + [["id", rng.random() < 0.5, False]]
            req["ordering"] = keys
            req["_tie"] = tie
            if rng.random() < 0.03:
                req["ordering"] = keys + [["nope", True, False]]
        if rng.random() < 0.12 and "_rowoffset" not in (req.get("filter", "")
                                                         + " ".join(req.get("columns", []))):
            req["include_deleted_rows"] = True
            if rng.random() < 0.85:
                req["with_row_id"] = True
        if req.get("_tie", True) or "ordering" not in req:
            if rng.random() < 0.4:
                req["limit"] = rng.choice([0, 1, 2, 5, 100, 2**62, 2**63 - 1, 2**63, 2**64 - 1])
            if rng.random() < 0.3:
                req["offset"] = rng.choice([0, 1, 3, 50, 2**40, 2**63 - 1, 2**63])
    if fragments and rng.random() < 0.25:
        req["fragments"] = rng.sample(range(len(fragments)), rng.randint(0, len(fragments)))
    # Settings that leave the rows as they are.
    if rng.random() < 0.5:
        req["batch_size"] = rng.choice([0, 1, 2, 3, 7, 64, 8192, 2**32 - 1])
    if rng.random() < 0.3 and "aggregate" not in req:
        req["strict_batch_size"] = True  # refused with an aggregate: drawn above
    if rng.random() < 0.3:
        req["fragment_readahead"] = rng.choice([0, 1, 2, 64, 2**40])
    if rng.random() < 0.3:
        req["io_buffer_size"] = rng.choice([0, 1, 4096, 2**20, 2**40])
    if rng.random() < 0.4:
        req["early_read"] = rng.choice(["all", "filter_columns", "by_width", "all_except"])
        if req["early_read"] == "all_except":
            req["late_columns"] = rng.sample(names, rng.randint(0, len(names)))
    if rng.random() < 0.3:
        req["reader_options"] = {
            "validate_on_decode": rng.random() < 0.5,
            "read_chunk_size": rng.choice([1, 64, 4096, 8 << 20]),
            "cache_repetition_index": rng.random() < 0.5,
            "page_checks": rng.choice(["at_open", "on_first_read"])}
    if rng.random() < 0.2:
        req["use_scalar_index"] = False
    if rng.random() < 0.2:
        req["allow_pushdown_scan"] = False
    return req, filt


def model(req, filt, names, rows, deleted, fragments, legacy=False):
    """The model's answer to one request."""
    order = [f for f, _ in fragments]
    if "fragments" in req:
        order = [fragments[p][0] for p in req["fragments"]]
    with_deleted = req.get("include_deleted_rows", False)
    by_frag = {}
    for r in rows:
        by_frag.setdefault(r["_frag"], []).append(r)
    picked = []
    for f in order:
        for r in sorted(by_frag.get(f, []), key=lambda r: r["_off"]):
            if r["id"] in deleted:
                if not with_deleted:
                    continue
                # A deleted row shows nulls, its row id too; only its address names it.
                r = {k: (v if k in ("_frag", "_off", "_rowaddr") else None) for k, v in r.items()}
            picked.append(r)
    # Every refusal the request earns; the engine may name any one of them.
    errors = []
    if "aggregate" in req:
        if "limit" in req or "offset" in req:
            errors.append("Cannot use limit/offset with aggregate")
        if "ordering" in req:
            errors.append("Cannot use order_by with aggregate")
        for key in ("columns", "with_row_id", "with_row_address", "strict_batch_size"):
            if key in req:
                errors.append(f"Cannot use {key} with aggregate")
    for k, text in (("limit", "Limit"), ("offset", "Offset")):
        if req.get(k, 0) >= 2**63:
            errors.append(f"{text} must be non-negative")
    if with_deleted:
        has_rowid = req.get("with_row_id") or "_rowid" in req.get("columns", [])
        if not has_rowid:
            errors.append("include_deleted_rows is set but with_row_id is false")
        # Tables of legacy (0.1) files take a window over the rows they show, filter or none.
        if (not filt and not legacy and "ordering" not in req
                and ("limit" in req or "offset" in req)):
            errors.append("with_deleted_rows is not supported when there is a scan range")
    if any(o[0] not in names for o in req.get("ordering", [])):
        errors.append("Column nope does not exist")
    if errors:
        return Expect(error=errors)
    if filt:
        picked = [r for r in picked if filt[1](r) is True]
    if "aggregate" in req:
        agg = req["aggregate"]
        groups = {}
        for r in picked:
            key = tuple(json.dumps(r[g]) for g in agg["group_by"])
            groups.setdefault(key, []).append(r)
        if not agg["group_by"] and not groups:
            groups[()] = []
        out = []
        for key, members in groups.items():
            line = [members[0][g] for g in agg["group_by"]]
            for kind, col, _ in agg["calls"]:
                vals = [m[col] if col else 1 for m in members if col is None or m[col] is not None]
                if kind == "count":
                    line.append(len(vals))
                elif not vals:
                    line.append(None)
                else:
                    pick = min if kind == "min" else max
                    line.append(pick(vals, key=total_key))
            out.append(line)
        kinds = ["float" if KINDS[g] == "float64" else "other" for g in agg["group_by"]] + [
            "float" if c[1] and KINDS[c[1]] == "float64" and c[0] != "count" else "other"
            for c in agg["calls"]]
        return Expect(agg["group_by"] + [c[2] for c in agg["calls"]], kinds, out,
                      unordered=True)
    exact = True
    keys = None
    whole = None
    if "ordering" in req:
        picked, cmp = sort_rows(picked, req["ordering"])
        # Deleted rows are alike in every key, so the id no longer breaks their ties.
        exact = req["_tie"] and not with_deleted
        keys = cmp
        whole = picked
    start = req.get("offset", 0)
    if "limit" in req:
        picked = picked[start:start + req["limit"]]
    else:
        picked = picked[start:]
    if "_exprs" in req:
        out_names = [e[0] for e in req["expressions"]]
        kinds = [e[2] for e in req["_exprs"]]
        values = [e[1] for e in req["_exprs"]]
    else:
        out_names = list(req.get("columns") or names)
        kinds = ["float" if KINDS.get(c) == "float64" else "other" for c in out_names]
        values = [lambda r, c=c: r.get(c) for c in out_names]
    for flag, col in (("with_row_id", "_rowid"), ("with_row_address", "_rowaddr")):
        if req.get(flag) and col not in out_names:
            out_names.append(col)
            kinds.append("other")
            values.append(lambda r, c=col: r[c])

    def line_of(r):
        return [v(r) for v in values]
    out = [line_of(r) for r in picked]
    e = Expect(out_names, kinds, out, exact=exact)
    if not exact:
        e.keys = (keys, picked, whole, [line_of(r) for r in whole], start)
    return e


def judge(req, expect, got, env_batch):
    """None when the answer is right, else what is wrong."""
    if "error" in got:
        if expect.error and any(e in got["error"] for e in expect.error):
            return None
        return f"error {got['error']!r}, expected {expect.error or 'rows'}"
    if expect.error:
        return f"rows, expected the error {expect.error!r}"
    if got["names"] != expect.names:
        return f"columns {got['names']}, expected {expect.names}"
    decoded = [[float_out(v) if k == "float" and v is not None else v
                for v, k in zip(line, expect.kinds)] for line in got["rows"]]

    def same_line(a, b):
        return len(a) == len(b) and all(same_value(x, y) for x, y in zip(a, b))

    def canon(line):
        return json.dumps([float_in(v) if isinstance(v, float) else v for v in line])
    if expect.unordered:
        if sorted(map(canon, decoded)) != sorted(map(canon, expect.rows)):
            return f"rows {decoded}, expected in any order {expect.rows}"
    elif not expect.exact:
        # Rows of equal keys may come in any order among themselves: the answer must hold the
        # model's runs of equal keys in order, each run's rows in any order.
        cmp, picked, whole, whole_lines, offset = expect.keys
        if len(decoded) != len(expect.rows):
            return f"rows {decoded}, expected {expect.rows} up to ties"
        start = 0
        while start < len(picked):
            end = start + 1
            while end < len(picked) and cmp(picked[start], picked[end]) == 0:
                end += 1
            got_run = sorted(map(canon, decoded[start:end]))
            if got_run != sorted(map(canon, expect.rows[start:end])):
                # A run the offset or the limit cuts may hold any of the tied rows.
                lo, hi = offset + start, offset + end
                while lo > 0 and cmp(picked[start], whole[lo - 1]) == 0:
                    lo -= 1
                while hi < len(whole) and cmp(picked[start], whole[hi]) == 0:
                    hi += 1
                pool = collections.Counter(map(canon, whole_lines[lo:hi]))
                cut = (lo, hi) != (offset + start, offset + end)
                if not cut or collections.Counter(got_run) - pool:
                    return f"rows {decoded}, expected {expect.rows} up to ties"
            start = end
    elif len(decoded) != len(expect.rows) or not all(
            same_line(a, b) for a, b in zip(decoded, expect.rows)):
        return f"rows {decoded}, expected {expect.rows}"
    sizes = got["batches"]
    if sum(sizes) != len(decoded):
        return f"batches {sizes} for {len(decoded)} rows"
    size = req.get("batch_size")
    if (size is not None and "ordering" not in req and "aggregate" not in req
            and not req.get("strict_batch_size")):
        # The sort and the aggregation cut their own batches.
        if any(s > max(size, 1) for s in sizes):
            return f"batches {sizes} above the batch size {size}"
    if req.get("strict_batch_size"):
        # The strict re-cut takes the environment's size before the request's.
        strict = env_batch or (max(size, 1) if size is not None else 8192)
        if any(s != strict for s in sizes[:-1]) or (sizes and sizes[-1] > strict):
            return f"batches {sizes} not all of the strict size {strict}"
    return None


def predicted_addrs(spec):
    """Each row's address as the appends place it: every append cut into files of at most
    max_rows_per_file rows, fragment ids handed out in order from 0. A take is drawn over these
    before the driver has run; the model judges it only where they prove right."""
    out, next_id, m = [], 0, spec["max_rows_per_file"]
    for a in spec["appends"]:
        n = len(a["id"])
        out.extend(((next_id + i // m) << 32) | (i % m) for i in range(n))
        next_id += -(-n // m)
    return out


def draw_take(rng, names, spec, deleted):
    """A take of live rows, in any order, of table columns and row version columns."""
    addrs = predicted_addrs(spec)
    live = [i for i in range(len(addrs)) if i not in deleted]
    picked = rng.sample(live, min(len(live), rng.randint(0, 6)))
    by_ids = spec["stable_row_ids"] and rng.random() < 0.7
    columns = rng.sample(names, rng.randint(0, min(3, len(names))))
    for version in ("_row_created_at_version", "_row_last_updated_at_version"):
        if rng.random() < 0.6 or not columns:
            columns.insert(rng.randint(0, len(columns)), version)
    return {"take": "row_ids" if by_ids else "row_addrs",
            "values": picked if by_ids else [addrs[i] for i in picked],
            "columns": columns, "_rows": picked}


def take_model(req, rows):
    """The model's answer to a take: the rows asked for, in the order asked; None when the
    rows did not land where predicted_addrs put them."""
    picked = [rows[i] for i in req["_rows"]]
    if req["take"] == "row_addrs" and [r["_rowaddr"] for r in picked] != req["values"]:
        return None
    out_names = list(req["columns"])
    kinds = ["float" if KINDS.get(c) == "float64" else "other" for c in out_names]
    return Expect(out_names, kinds, [[r.get(c) for c in out_names] for r in picked])


def run_seed(driver, seed, n_requests, keep=None):
    rng = random.Random(seed)
    spec, names, rows, deleted = draw_table(rng)
    requests = []
    # The fragments after the deletes are known only once the driver ran; positions are drawn
    # against an upper bound and those past the end dropped below.
    max_frags = sum(
        -(-len(a["id"]) // spec["max_rows_per_file"]) for a in spec["appends"])
    bound = [(k, 0) for k in range(max_frags)]
    for _ in range(n_requests):
        if rng.random() < 0.12:
            requests.append((draw_take(rng, names, spec, deleted), None))
            continue
        req, filt = draw_request(rng, names, bound)
        requests.append((req, filt))
    spec["requests"] = []
    # The process-wide default batch size, read once per process (a text that is no count is
    # left unread).
    batch_env = rng.choice([None, None, None, "1", "3", "100", "junk"])
    env_batch = int(batch_env) if batch_env and batch_env.isdigit() else None
    for req, _ in requests:
        sent = {k: v for k, v in req.items() if not k.startswith("_")}
        # Columns and ordering keys are field paths; group keys, aggregated columns and late
        # columns are names as they are.
        if "take" in sent:
            # A take's columns: output names and the SQL that reads each.
            sent["columns"] = [[c, ref(c)] for c in sent["columns"]]
        elif "columns" in sent:
            sent["columns"] = [ref(c) for c in sent["columns"]]
        if "ordering" in sent:
            sent["ordering"] = [[ref(c), asc, first] for c, asc, first in sent["ordering"]]
        spec["requests"].append(sent)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(keep or tmp, f"scan_requests_{seed}.json")
        with open(path, "w") as out:
            json.dump(spec, out)
        env = dict(os.environ)
        env.pop("TORVO_DEFAULT_BATCH_SIZE", None)
        if batch_env is not None:
            env["TORVO_DEFAULT_BATCH_SIZE"] = batch_env
        # A driver stopped by a sanitizer leaves its output cut at a buffer's end, maybe inside a
        # character: decoded leniently, so that its report is what the failure shows.
        proc = subprocess.run([driver, path], capture_output=True, text=True, errors="replace",
                              timeout=600, env=env)
    if proc.returncode != 0:
        return [f"seed {seed}: driver failed ({proc.returncode}): {proc.stderr[-2000:]}"]
    lines = [json.loads(line) for line in proc.stdout.splitlines()]
    first, after = lines[0]["fragments"], lines[1]["fragments"]
    place_rows(rows, first, spec["stable_row_ids"])
    live_frags = [tuple(f) for f in after]
    # _rowoffset: a live row's place among the version's live rows, fragments in manifest order.
    place = 0
    for frag_id, _ in live_frags:
        for row in sorted((r for r in rows if r["_frag"] == frag_id), key=lambda r: r["_off"]):
            row["_rowoffset"] = None if row["id"] in deleted else place
            place += 0 if row["id"] in deleted else 1
    failures = []
    for k, ((req, filt), got) in enumerate(zip(requests, lines[2:])):
        if "fragments" in req:
            # Drawn against the fragments the appends wrote: the driver leaves out positions
            # past those the deletes left.
            req = dict(req, fragments=[p for p in req["fragments"] if p < len(live_frags)])
        if "take" in req:
            expect = take_model(req, rows)
            if expect is None:
                continue
        else:
            expect = model(req, filt, names, rows, deleted, live_frags,
                           legacy=spec["version"] == "0.1")
        if "names" in got and "columns" in req and "take" not in req:
            # A scan names the columns it was asked for as the request wrote them.
            written = {ref(c): c for c in req["columns"]}
            got = dict(got, names=[written.get(n, n) for n in got["names"]])
        wrong = judge(req, expect, got, env_batch)
        if wrong:
            shown = {k2: v for k2, v in req.items() if not k2.startswith("_")}
            failures.append(f"seed {seed} request {k} {json.dumps(shown)}: {wrong}")
    if len(lines) - 2 != len(requests):
        failures.append(f"seed {seed}: {len(lines) - 2} answers for {len(requests)} requests")
    return failures


def main():
    p = argparse.ArgumentParser()
    p.add_argument("driver")
    p.add_argument("--seeds", type=int, default=40)
    p.add_argument("--start", type=int, default=0)
    p.add_argument("--jobs", type=int, default=2)
    p.add_argument("--requests", type=int, default=40)
    p.add_argument("--keep", default=None, help="keep each seed's input in this directory")
    args = p.parse_args()
    seeds = range(args.start, args.start + args.seeds)
    with ThreadPoolExecutor(args.jobs) as pool:
        results = list(pool.map(lambda s: run_seed(args.driver, s, args.requests, args.keep),
                                seeds))
    failures = [f for r in results for f in r]
    for f in failures[:40]:
        print(f)
    failed_seeds = sorted({s for s, r in zip(seeds, results) if r})
    print(f"{len(seeds)} seeds x {args.requests} requests: {len(failures)} wrong answers"
          + (f" (seeds {failed_seeds[:30]})" if failed_seeds else ""))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
