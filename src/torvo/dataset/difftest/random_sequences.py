"""Differential test of long random sequences of changes against SQLite.

A table (rid, uid, k, a: int64; f: float64; s: utf8; b: bool; l: list of utf8; all nullable;
SQLite holds a list as its JSON text) goes through random
appends, deletes, updates, merge inserts (every when-matched, when-not-matched and
when-not-matched-by-source choice, repeated and null keys, sources of some columns only, both
duplicate rules), added, dropped, renamed (now and then to a name that is not UTF-8, which must
be refused) and cast columns, scalar indexes of every kind built
before and between the changes, compactions (tiny files, deletion-heavy fragments, deferred index
remaps), index merges, the database layer's optimize of everything, pruning of old versions and
reads of older versions, overwrites, tags and cleanups by version or age. The settings that must
not change an answer are drawn off their defaults too (edge values among them, which must be
refused with the engine's text where it refuses them): write batches and byte limits, index
build parameters and untrained builds, a merge through the key's index or not, every compaction
mode with its task, batch and byte budgets, the merge counts of index merges, and the table's
automatic cleanup after commits, set by its configuration keys as steps. A tagged version must
outlive every cleanup (one that would remove it is refused with the engine's text unless told
otherwise), a version a cleanup removed must be gone, and the versions an automatic cleanup
keeps must stay. After every step the live rows equal SQLite's, the counts the step
reports equal SQLite's changes, and every filter of the step gives the same count and rows
through the indexes, with the indexes off, and in SQLite. A step the engine refuses leaves the
table as it was; a step SQLite's model refuses (an ambiguous merge, a matched row under "fail")
must be refused.

"rid" identifies a row: every row written gets a fresh one (a merge's source rows too, so an
updated row takes its source row's rid). The rules the oracle follows for merges:
- a null key matches nothing; a source row with a null key is inserted when inserts are on;
- "fail" on matched rows refuses the merge when any source row matches;
- duplicate source keys: under "fail" (the default) the merge is refused when one key value is
  held by two or more source rows that would change the table (update a matched row, after its
  condition, or insert); under "first_seen" only each key's first source row acts;
- a source of some columns rewrites only those columns of the rows it updates, and the rows it
  inserts hold nulls in the others.

On some seeds the table marks an unenforced primary key (PRIMARY_KEYS): a top-level column, the
field "k" of a struct column "p" beside the top-level "k", or two columns in either order; its
columns (and the struct) hold no null, and no step renames, retypes, drops or assigns them.
Merges on such a table now and then give no keys (the primary key's are taken; one inside a
struct is refused with the engine's text) or the key's leaf names in any order, which inside a
struct name the top-level columns instead. A merge whose keys are the primary key's fields, in
any order, records the keys it inserts under those fields, in the keys' order (the driver prints
their paths as "inserted_keys"); any other merge records none. In a concurrent step two merges
on the primary key race to insert one new key, and no two such merges of which neither read the
other's version may both insert it (see concurrent_rounds.py).

With --deleted-values some steps give rows of a 64-bit column a value that overflows when
multiplied or fails a cast to 32 bits (appended rows or updated ones), delete those rows at once,
and soon after compute a column over it or retype it: only live rows are computed on, so these
steps must succeed as in SQLite, whatever the deleted rows hold.

With --index-names the table also holds a column of JSON documents, and every index (of any
scalar kind, JSON and full text among them) is built by a step under a random name: the default,
another column's name or default index name, a nested field path, a name with blanks or letters
beyond ASCII, one that is not UTF-8 (refused), its column's own name, or the name of an index there is. A name an index on another
column holds must be refused with the engine's text and leave the table as it was; a default name
an index on another column holds moves on to "_2", "_3", .... Restores of earlier versions,
merges of the deltas and compactions come more often, and each step also asks filters of the
forms the indexes of the table answer.

Usage (TORVO_MUTATE_SEQ_SEEDS and TORVO_MUTATE_SEQ_START override --seeds and --start):
  random_sequences.py DRIVER [--seeds N] [--start S] [--jobs J] [--steps LO-HI] [--no-shrink]
                      [--concurrent SHARE] [--index-names] [--version V] [--deleted-values]
  random_sequences.py DRIVER --replay FILE
Every failing seed is printed with the script shrunk to the fewest steps, queries, rows and
indexes that still fail the same way, as the driver's JSON input (which also carries SQLite's
texts; --replay checks such a script again). The small scripts of fixed_cases() run first.
--version puts every table on that data-file version; with "legacy" the tables and steps hold no
null (see NULLS) and the small scripts are those of null_free_cases().
"""

import argparse
import concurrent.futures
import copy
import json
import os
import random
import re
import sqlite3
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sqlite_mutate_test import H  # noqa: E402  the filter generator, shared
import concurrent_rounds  # noqa: E402

BASE = [("rid", "int64"), ("uid", "int64"), ("k", "int64"), ("a", "int64"), ("f", "float64"),
        ("s", "utf8"), ("b", "bool"), ("l", "list<utf8>")]
# "json" is a column of JSON documents (the driver stores them as binary JSON and prints them
# as compact text), which only appends and merges write.
# A struct column "p" holding a key "k" beside the top-level "k" (only on tables with a primary key;
# SQLite holds it as its JSON text).
STRUCT = "struct<k:int64>"
KIND = {"int64": "int", "int32": "int", "float64": "float", "utf8": "str", "bool": "bool",
        "list<utf8>": "list", "json": "json", STRUCT: "struct"}
# The unenforced primary keys a table may carry, in the order of their positions: a top-level
# column, one inside the struct while a top-level column of its leaf name exists, two columns
# in either order. A merge's keys are the primary key when they are the same fields, in any
# order; a top-level "k" is never the struct's "p.k".
PRIMARY_KEYS = [["k"], ["p.k"], ["k", "a"], ["a", "k"], ["p.k", "a"], ["a", "p.k"]]
# A merge with no keys takes the primary key; one of its fields inside a struct is refused.
NESTED_KEY = "Merge insert keys must be top-level columns; the primary key holds "
# Index kinds by the kind of column they are built on.
INDEX_KINDS = {
    "int": ["btree", "bitmap", "zonemap", "bloomfilter"],
    "float": ["btree", "zonemap"],
    "str": ["btree", "bitmap", "zonemap", "bloomfilter", "ngram"],
    "bool": ["btree", "bitmap"],
    "list": ["labellist"],
}
# With --index-names: the table also holds a column of JSON documents, every index takes a
# random name (see index_name) and the full-text and JSON kinds join the others.
NAMED_BASE = BASE + [("d", "json")]
NAMED_INDEX_KINDS = dict(INDEX_KINDS, str=INDEX_KINDS["str"] + ["inverted"], json=["json"])
LABELS = ["a", "b", "x", "B"]
PLANNER_REFUSALS = ("delete", "update", "add_expr")
# The table layer's planner refuses a float literal against an integer column.
PLANNER_MESSAGES = ("could not convert to literal of type",)
INDEX_PARAMS = {"zonemap": '{"rows_per_zone": 4}', "bloomfilter": '{"number_of_items": 16}',
                "json": '{"target_index_type": "btree", "path": "$.a"}'}
# Index names a user may give besides the default: with blanks, with letters beyond ASCII.
SPACED_NAMES = ["my index", " k", "idx of a", "a "]
FOREIGN_NAMES = ["índice", "Größe_idx", "インデックス", "ß idx"]
# Names that are not UTF-8 (a stray byte, a lone continuation byte, an overlong "/", a surrogate
# half, a cut sequence): a rename or an index under one must be refused with the engine's text
# and leave the table as it was. No JSON text holds them: the driver takes their bytes in hex.
MALFORMED_NAMES = [b"idx\xff", b"\x80", b"a\xc0\xafb", b"\xed\xa0\x80x", b"k\xe2\x82"]
NOT_UTF8 = "is not valid UTF-8"
NAME_TAKEN = "already exists with different fields, please specify a different name"
TAGGED = "tagged version(s) have been marked for cleanup"
# A compaction told to copy files as they are refuses a task whose files it cannot copy.
NO_BINARY_COPY = "binary copy is not supported"
# A bloom filter sized for 2^64 - 1 items takes the largest filter for every zone (128 MiB), so
# from sixteen zones on the index holds more than one stored column takes and is refused; which
# tables reach that depends on their zones, which the model does not count.
BLOOM_TOO_LARGE = "bloom filters of one index must stay below 2 GiB"
BLOOM_LARGEST = '{"number_of_items": %d}' % ((1 << 64) - 1)


CLEANUP_KEYS = {"torvo.auto_cleanup.interval": "interval",
                "torvo.auto_cleanup.older_than": "age",
                "torvo.auto_cleanup.retain_versions": "retain"}
# Ages as the configuration writes them, with their seconds (None: unreadable).
AGES = {"0": 0, "0s": 0, "1ms": 0, "2 hours": 7200, "14days": 14 * 86400, "1h 30m": 5400,
        "soon": None, "": None, "-1s": None}


def parse_cleanup_setting(key, text):
    """A setting of the automatic cleanup as the engine reads it: None when removed, "bad"
    when the engine cannot read it."""
    if text is None:
        return None
    if key.endswith("older_than"):
        return "bad" if AGES.get(text) is None else AGES[text]
    return int(text) if text.isdigit() else "bad"


def cleanup_config(rng):
    """Keys of the automatic cleanup to set (a text) or remove (None), readable or not."""
    choices = {"torvo.auto_cleanup.interval": ["0", "1", "2", "3", None, "x", "-1"],
               "torvo.auto_cleanup.older_than": list(AGES) + [None],
               "torvo.auto_cleanup.retain_versions": ["0", "1", "2", "3", None, "many"]}
    keys = rng.sample(sorted(choices), rng.randint(1, 3))
    return {k: rng.choice(choices[k]) for k in keys}


U64_MAX = (1 << 64) - 1
# Edge parameters of each kind: (parameters, the engine's refusal or None where it builds).
EDGE_PARAMS = {
    "zonemap": [('{"rows_per_zone": 0}', "zone capacity must be greater than zero"),
                ('{"rows_per_zone": %d}' % U64_MAX, None),
                ('{"rows_per_zone": %d}' % (1 << 32), None)],
    "bloomfilter": [('{"number_of_items": 0}', "zone capacity must be greater than zero"),
                    ('{"number_of_items": %d}' % U64_MAX, None),
                    # A probability of 0 (or one as small as 1e-300) sizes each zone's filter at
                    # the largest, 128 MiB: too slow to build here.
                    ('{"number_of_items": 4, "probability": 1e-12}', None),
                    ('{"number_of_items": 4, "probability": 1}', "InvalidFpp")],
    "btree": [('{"zone_size": 0}', "B-tree zone_size must be at least 1"),
              ('{"zone_size": %d}' % U64_MAX, "B-tree page size must be between 1 and 4294967295"),
              ('{"zone_size": %d}' % (1 << 32), "B-tree page size must be between 1 and 4294967295"),
              ('{"zone_size": %d}' % ((1 << 32) - 1), None)],
    # A budget of 2^44 MiB is 2^64 bytes: no limit, where a wrapped one would refuse every text.
    "inverted": [('{"memory_limit": %d}' % (1 << 44), None),
                 ('{"memory_limit": %d, "num_workers": 3}' % U64_MAX, None)],
}


def params_refusal(kind, params):
    """The engine's refusal of an index of `kind` with these parameters, or None."""
    return dict(EDGE_PARAMS.get(kind, [])).get(params)


def index_params(rng, kind, edges=False):
    """The build parameters of an index of `kind`: the fixed ones, or drawn off the defaults
    (with `edges`, the edge values too), none of which may change an answer."""
    if kind in ("zonemap", "bloomfilter") and os.environ.get("SEQUENCES_DEFAULT_INDEX_PARAMS"):
        return "{}"  # the process's default parameters, as its settings give them
    if edges and kind in EDGE_PARAMS and rng.random() < 0.1:
        return rng.choice(EDGE_PARAMS[kind])[0]
    if rng.random() < 0.4:
        return INDEX_PARAMS.get(kind, "{}")
    if kind == "zonemap":
        return json.dumps({"rows_per_zone": rng.choice([1, 2, 3, 4, 100, 8192])})
    if kind == "bloomfilter":
        params = {"number_of_items": rng.choice([1, 2, 16, 1000, 8192])}
        if rng.random() < 0.6:
            params["probability"] = rng.choice([0.5, 0.1, 0.01, 1e-6])
        return json.dumps(params)
    if kind == "btree":
        return json.dumps({"zone_size": rng.choice([1, 2, 3, 64, 4096])})
    return INDEX_PARAMS.get(kind, "{}")


def new_rows(rng, cols, m, next_rid):
    """`m` rows of random values with fresh rids from `next_rid` on."""
    rows = {c: [column_value(rng, cols, c) for _ in range(m)] for c in cols.names()}
    rows["rid"] = list(range(next_rid, next_rid + m))
    return rows


def write_options(rng, op):
    """Adds to an append or overwrite the write settings that must not change its rows."""
    if rng.random() < 0.3:
        op["max_bytes_per_file"] = rng.choice([1, 64, 4096])
    if rng.random() < 0.4:
        op["batch_rows"] = rng.choice([1, 2, 5])
    if rng.random() < 0.3:
        op["skip_auto_cleanup"] = rng.random() < 0.5
    if rng.random() < 0.3:
        op["retain_input_arrays"] = True
    return op


def tokens(text):
    """The words of a text as contains_tokens splits them: runs of letters and digits."""
    return re.findall(r"[^\W_]+", text)


def sqlite_contains_tokens(text, query):
    if text is None:
        return None
    want = tokens(query) if query is not None else []
    have = tokens(text)
    return int(all(w in have for w in want))


def sqlite_json_get_int(doc, key):
    """An integer member of a JSON object; null for anything else."""
    if doc is None or key is None:
        return None
    try:
        value_ = json.loads(doc)
    except ValueError:
        return None
    got = value_.get(key) if isinstance(value_, dict) else None
    return got if isinstance(got, int) and not isinstance(got, bool) else None


def add_functions(db):
    """The engine's functions the filters use, for SQLite."""
    db.create_function("contains_tokens", 2, sqlite_contains_tokens, deterministic=True)
    db.create_function("json_get_int", 2, sqlite_json_get_int, deterministic=True)


def gen_pred(rng, depth):
    """The filter generator's predicate over the columns it points at. Its constant-and-test form
    names a column "i" at depth 0, which this table lacks: the first integer column stands in."""
    e, q = H.Gen(rng).pred(depth)
    fix = lambda text: re.sub(r"(?<![\w.])i > 0\)", f"{H.INT_COLS[0]} > 0)", text)
    # The table layer's SQL names the text type STRING (SQLite reads that name as numeric).
    return fix(e).replace(" AS VARCHAR)", " AS STRING)"), fix(q)


class Cols:
    """The table's columns, in order, with their types."""

    def __init__(self, cols=None, pk=()):
        self.cols = list(cols or BASE)
        # The primary key's field paths, in the order of their positions.
        self.pk = list(pk)

    def required(self):
        """The columns that hold no null: the top-level primary-key columns and the struct."""
        return {c for c in self.pk if "." not in c} | set(self.of("struct"))

    def names(self):
        return [n for n, _ in self.cols]

    def of(self, kind):
        return [n for n, t in self.cols if n != "rid" and KIND[t] == kind]

    def type_of(self, name):
        return dict(self.cols)[name]

    def point(self, prefix=""):
        H.INT_COLS = [prefix + c for c in self.of("int")]
        H.FLOAT_COLS = [prefix + c for c in self.of("float")]
        H.STR_COLS = [prefix + c for c in self.of("str")]


# Whether the tables hold nulls. The legacy layout keeps no validity in its pages (it refuses
# nulls in every column but strings, which read back as nulls, as empty ones do), so its tables
# hold no null and no empty text, and no
# step writes one: no all-null column, no NULL assignment, no null merge key, and a merge whose
# source lacks some columns only updates (its inserts would hold nulls in the others).
NULLS = True


def layout_holds_nulls(version):
    return version != "legacy"


def value(rng, kind, name=""):
    if rng.random() < 0.2 and NULLS:
        return None
    if kind == "int":
        return rng.randint(-5, 5) if name == "k" else rng.randint(-20, 20)
    if kind == "float":
        return rng.randint(-40, 40) / 4.0
    if kind == "bool":
        return rng.random() < 0.5
    if kind == "list":
        return [rng.choice(LABELS) for _ in range(rng.randint(0, 3))]
    if kind == "struct":
        return {"k": rng.randint(-5, 5)}
    if kind == "json":
        # In the compact form the engine prints. No JSON null at "a": a JSON index on it refuses
        # such a document as a value its kind cannot hold.
        return rng.choice(['{"a":%d}' % rng.randint(-5, 5), '{"a":%d,"c":"x"}'
                           % rng.randint(-5, 5), '{"b":1}', "{}"])
    # An empty text reads back from a legacy page as a null, like a null does.
    return "".join(rng.choice(H.ALPHABET) for _ in range(rng.randint(0 if NULLS else 1, 4)))


def column_value(rng, cols, name):
    """A random value of the column; never a null in a column that holds none."""
    v = value(rng, KIND[cols.type_of(name)], name)
    while v is None and name in cols.required():
        v = value(rng, KIND[cols.type_of(name)], name)
    return v


# Boolean column tests, as (engine, SQLite) text; SQLite holds 0 and 1.
BOOL_FORMS = ["{b}", "NOT {b}", "{b} = true", "{b} = false", "{b} IS NULL", "{b} IS NOT NULL",
              "{b} IS TRUE", "{b} IS NOT FALSE", "{b} <> false", "NOT (({b} = false OR NOT {b}))"]


def list_predicate(rng, col):
    """A label test of a list column: (engine, SQLite over the list's JSON text)."""
    labels = rng.sample(LABELS, rng.randint(1, 3))
    quoted = ", ".join(f"'{x}'" for x in labels)
    in_list = f"(SELECT {{}} FROM json_each({col}) WHERE value IN ({quoted}))"
    r = rng.randrange(5)
    if r == 0:
        e, q = f"array_has({col}, '{labels[0]}')", f"EXISTS {in_list.format('1')}".replace(
            f"IN ({quoted})", f"= '{labels[0]}'")
    elif r == 1:
        e, q = f"array_has_any({col}, [{quoted}])", f"EXISTS {in_list.format('1')}"
    elif r == 2:
        e, q = (f"array_has_all({col}, [{quoted}])",
                f"{in_list.format('count(DISTINCT value)')} = {len(labels)}")
    else:
        neg = " NOT" if r == 4 else ""
        return f"{col} IS{neg} NULL", f"{col} IS{neg} NULL"
    q = f"(CASE WHEN {col} IS NULL THEN NULL ELSE {q} END)"
    return (f"NOT {e}", f"NOT {q}") if rng.random() < 0.3 else (e, q)


def predicate(rng, cols, depth=None, prefix=""):
    """A filter over the columns: (engine text, SQLite text)."""
    r = rng.random()
    lists = [prefix + c for c in cols.of("list")]
    if lists and r < 0.08:
        return list_predicate(rng, rng.choice(lists))
    bools = [prefix + c for c in cols.of("bool")]
    if bools and r < 0.15:
        s = rng.choice(BOOL_FORMS).format(b=rng.choice(bools))
        return s, s
    if r < 0.25:
        col = rng.choice([prefix + c for c in cols.of("str")])
        lit = "".join(rng.choice(["a", "b", "A", "x"]) for _ in range(rng.randint(0, 4)))
        neg = rng.random() < 0.3
        e, q = f"contains({col}, '{lit}')", f"(instr({col}, '{lit}') > 0)"
        return (f"NOT {e}", f"NOT {q}") if neg else (e, q)
    if bools and r < 0.32:
        (e1, q1), (e2, q2) = predicate(rng, cols, 0, prefix), predicate(rng, cols, 1, prefix)
        op = rng.choice(["AND", "OR"])
        return f"({e1}) {op} ({e2})", f"({q1}) {op} ({q2})"
    cols.point(prefix)
    return gen_pred(rng, rng.randint(0, 2) if depth is None else depth)


def assignments(rng, cols):
    """A SET list over the columns, each expression reading the row as it was."""
    ints, floats, strs, bools = cols.of("int"), cols.of("float"), cols.of("str"), cols.of("bool")
    nulls = ["NULL"] if NULLS else []
    choices = [[[rng.choice(ints), rng.choice(["1", "-3"] + nulls)]]]
    for group in (ints, floats, strs):
        if len(group) >= 2:
            x, y = rng.sample(group, 2)
            choices.append([[x, y], [y, x]])
    x = rng.choice(ints)
    choices.append([[x, f"{x} + 1"]])
    s = rng.choice(strs)
    choices.append([[s, rng.choice([f"' ' || {s}", f"{s} || 'x'", "'zz'"] + nulls)]])
    if bools:
        b = rng.choice(bools)
        choices.append([[b, rng.choice([f"NOT {b}", "true", "false", f"{x} > 0"])]])
        choices.append([[x, "1"], [b, "true"], [s, f"' ' || {s}"]])
    f = rng.choice(floats)
    choices.append([[f, f"{f} * 2"], [x, f"{x} - 1"]])
    return rng.choice(choices)


def sqlite_of_set(sets):
    return ", ".join(f"{c} = {e}" for c, e in sets)


def stored(v):
    """A value as SQLite holds it: a list as its JSON text."""
    return json.dumps(v) if isinstance(v, (list, dict)) else v


class Model:
    """The table as SQLite holds it, with the engine's column types; lists as JSON text."""

    def __init__(self, rows, base=None, pk=()):
        self.db = sqlite3.connect(":memory:")
        self.db.execute("PRAGMA case_sensitive_like = ON")
        add_functions(self.db)
        self.cols = Cols(base, pk)
        # Each column's identity, kept through renames (an index follows it), and the indexes:
        # [name, identity of the column, kind].
        self.ids = {n: i for i, n in enumerate(self.cols.names())}
        self.next_id = len(self.ids)
        self.indexes = []
        self.refusal = None
        # No declared types: each value keeps the storage class it was written with.
        self.db.execute(f"CREATE TABLE tbl ({', '.join(self.cols.names())})")
        self.insert(rows)

    def new_id(self, name):
        self.ids[name] = self.next_id
        self.next_id += 1

    def forget_gone(self):
        """Drops the indexes of columns that are gone (dropped, or replaced by a cast)."""
        live = set(self.ids.values())
        self.indexes = [ix for ix in self.indexes if ix[1] in live]

    def live_indexes(self):
        """(name, column, kind) of every index."""
        names = {i: n for n, i in self.ids.items()}
        return [(ix[0], names[ix[1]], ix[2]) for ix in self.indexes]

    def create_index(self, op):
        """An index built as the engine names it: given a name, that one; else the column's
        name and "_idx", then with "_2", "_3", ... while an index on another column holds it. A
        name an index on another column holds is refused."""
        column = op["column"]
        if column not in self.ids:
            return "refuse"  # a column an earlier refused step would have made
        if "name_hex" in op:
            self.refusal = NOT_UTF8
            return "refuse"
        field = self.ids[column]
        name = op.get("name")
        if op.get("default_name"):
            base = column + "_idx"
            name, n = base, 2
            while any(ix[0] == name and ix[1] != field for ix in self.indexes):
                name, n = f"{base}_{n}", n + 1
        elif name is None:
            name = column + "_idx"
        if any(ix[0] == name and ix[1] != field for ix in self.indexes):
            self.refusal = f"Index name '{name}' {NAME_TAKEN}"
            return "refuse"
        refusal = params_refusal(op["index"], op.get("params", "{}"))
        if refusal:
            self.refusal = refusal
            return "refuse"
        if op["index"] == "json" and (not op.get("train", True) or not self.db.execute(
                "SELECT count(*) FROM tbl").fetchone()[0]):
            # The JSON kind types its values by the documents it reads, and refuses to be built
            # without any (an untrained build reads none).
            self.refusal = "No batches in stream"
            return "refuse"
        self.indexes = [ix for ix in self.indexes if ix[0] != name] + [[name, field, op["index"]]]
        return {}

    def insert(self, rows):
        names = self.cols.names()
        n = max((len(v) for v in rows.values()), default=0)
        self.db.executemany(
            f"INSERT INTO tbl ({', '.join(names)}) VALUES ({', '.join('?' for _ in names)})",
            [[stored(rows[c][i]) if c in rows and i < len(rows[c]) else None for c in names]
             for i in range(n)])
        return n

    def rows(self):
        names = self.cols.names()
        out = []
        for r in self.db.execute(f"SELECT {', '.join(names)} FROM tbl"):
            out.append([v if v is None else bool(v) if KIND[t] == "bool"
                        else json.loads(v) if KIND[t] in ("list", "struct") else v
                        for v, (_, t) in zip(r, self.cols.cols)])
        return out

    def state(self):
        return (copy.deepcopy(self.cols.cols), self.rows(),
                copy.deepcopy(getattr(self, "indexes", [])), dict(getattr(self, "ids", {})),
                getattr(self, "next_id", 0), list(self.cols.pk))

    def answer(self, lite):
        try:
            return sorted(r for (r,) in self.db.execute(f"SELECT rid FROM tbl WHERE {lite}"))
        except sqlite3.Error as e:
            return "error: " + str(e)

    def keys(self, on):
        """The table's keys in the columns `on`, as tuples, leaving out those with a null."""
        return list(self.db.execute(f"SELECT {', '.join(on)} FROM tbl WHERE "
                                    + " AND ".join(f"{c} IS NOT NULL" for c in on)))

    def merge_keys(self, on):
        """The columns a merge with `on` matches by: `on`, or without it the primary key's, or
        None when its primary key holds a field inside a struct (refused; its text in
        self.refusal)."""
        if on:
            return list(on)
        nested = [c for c in self.cols.pk if "." in c]
        if nested:
            self.refusal = NESTED_KEY + nested[0]
            return None
        return list(self.cols.pk)

    def keys_are_pk(self, on):
        """Whether the key columns are the primary key's fields, in any order."""
        return bool(self.cols.pk) and sorted(on) == sorted(self.cols.pk)

    def primary_keys_inserted(self, op, rows):
        """The keys of the inserted `rows` (in the columns' order) of a merge whose keys are the
        primary key, as a set; None for any other step."""
        if op["kind"] != "merge":
            return None
        on = self.merge_keys(op["on"])
        if not on or not self.keys_are_pk(on):
            return None
        names = self.cols.names()
        return {tuple(row[names.index(c)] for c in on) for row in rows}

    def apply(self, op):
        """Runs the step; its reported counts, or "refuse" when it must be refused."""
        kind = op["kind"]
        if kind == "delete":
            return {"count": self.db.execute(f"DELETE FROM tbl WHERE {op['lite']}").rowcount}
        if kind == "update":
            sql = f"UPDATE tbl SET {sqlite_of_set(op['set'])} WHERE {op['lite']}"
            if op.get("refusal"):
                # Run and undone, so a column a refused step would have made fails here first.
                self.db.execute("SAVEPOINT uncastable")
                try:
                    self.db.execute(sql)
                finally:
                    self.db.execute("ROLLBACK TO uncastable")
                    self.db.execute("RELEASE uncastable")
                self.refusal = op["refusal"]
                return "refuse"
            return {"count": self.db.execute(sql).rowcount}
        if kind == "append":
            self.insert(op["rows"])
            return {}
        if kind == "overwrite":
            # The new version holds no index: their names are free again.
            self.db.execute("DELETE FROM tbl")
            self.insert(op["rows"])
            self.indexes = []
            return {}
        if kind == "compact":
            for key in ("target_rows", "max_concurrent_tasks"):
                if op.get(key) == 0:
                    self.refusal = f"compaction {key} must be greater than 0"
                    return "refuse"
            return {}
        if kind == "add_expr":
            self.db.execute(f"ALTER TABLE tbl ADD COLUMN {op['name']}")
            self.db.execute(f"UPDATE tbl SET {op['name']} = {op['lite']}")
            self.cols.cols.append((op["name"], op["want"]))
            self.new_id(op["name"])
            return {}
        if kind == "add_null":
            self.db.execute(f"ALTER TABLE tbl ADD COLUMN {op['name']}")
            self.cols.cols.append((op["name"], op["type"]))
            self.new_id(op["name"])
            return {}
        if kind == "drop":
            for c in op["columns"]:
                self.db.execute(f"ALTER TABLE tbl DROP COLUMN {c}")
            self.cols.cols = [(n, t) for n, t in self.cols.cols if n not in op["columns"]]
            for c in op["columns"]:
                del self.ids[c]
            self.forget_gone()
            return {}
        if kind == "rename":
            if "to_hex" in op:
                # A column an earlier refused step would have made is not found first.
                if op["column"] in self.ids:
                    self.refusal = NOT_UTF8
                return "refuse"
            self.db.execute(f"ALTER TABLE tbl RENAME COLUMN {op['column']} TO {op['to']}")
            self.cols.cols = [(op["to"] if n == op["column"] else n, t) for n, t in self.cols.cols]
            self.ids[op["to"]] = self.ids.pop(op["column"])
            return {}
        if kind == "cast":
            if op["column"] not in self.cols.names():
                return "refuse"  # a column an earlier refused step would have made
            if op["type"] == "float64":
                self.db.execute(f"UPDATE tbl SET {op['column']} = CAST({op['column']} AS REAL)")
            if op["type"] == "int32":
                # A live value past 32 bits (a column computed as c * 1000 again and again)
                # makes the engine's refusal right; deleted rows are not cast.
                low, top = self.db.execute(
                    f"SELECT min({op['column']}), max({op['column']}) FROM tbl").fetchone()
                if top is not None and (low < -(1 << 31) or top > (1 << 31) - 1):
                    self.refusal = UNCASTABLE
                    return "refuse"
            self.cols.cols = [(n, op["type"] if n == op["column"] else t)
                              for n, t in self.cols.cols]
            # The cast column is a new field: indexes of the old one go.
            self.new_id(op["column"])
            self.forget_gone()
            return {}
        if kind == "merge":
            return self.merge(op)
        if kind == "concurrent":  # while a script is made: as if one after another
            for sub in op["ops"]:
                self.apply(sub)
            return {}
        if kind == "create_index":
            return self.create_index(op)
        return {}

    def merge(self, op):
        on = self.merge_keys(op["on"])
        if on is None:
            return "refuse"
        table_names = self.cols.names()
        # The keys are looked up as the merge is set up, before the source is compared with the
        # table: a key the table lacks (after a restore the table refused) is refused first.
        if any(c not in table_names for c in on):
            return "refuse"
        # A row's key; None when any of its columns is null (it matches nothing).
        key_of = lambda row: None if any(row[c] is None for c in on) else tuple(row[c] for c in on)
        if op.get("refusal"):
            self.refusal = op["refusal"]
            return "refuse"
        # As the driver builds the source: columns the table lacks are left out.
        source = {c: v for c, v in op["rows"].items() if c in table_names}
        names = list(source.keys())
        # A source lacking some of the table's columns cannot delete the target rows it does not
        # match, unless the merge only deletes matched rows (for which the keys are enough).
        delete_only = op["matched"] == "delete" and op["not_matched"] != "insert"
        if len(names) < len(table_names) and op.get("by_source", "keep") != "keep" \
                and not delete_only:
            if op["by_source"] == "delete_if":
                # The condition is read before the merge starts: a column it names that the
                # table lacks is refused first.
                self.db.execute(f"SELECT count(*) FROM tbl WHERE {op['lite_by_source']}")
            self.refusal = PARTIAL_BY_SOURCE
            return "refuse"
        n = max(len(v) for v in source.values()) if source else 0
        src = [{c: source[c][i] for c in names} for i in range(n)]
        if op.get("dedupe") == "first_seen":
            seen, kept = set(), []
            for row in src:
                if key_of(row) is not None:
                    if key_of(row) in seen:
                        continue
                    seen.add(key_of(row))
                kept.append(row)
            src = kept
        target = [dict(zip(["rowid"] + table_names, r))
                  for r in self.db.execute(f"SELECT rowid, {', '.join(table_names)} FROM tbl")]
        # The source as a table, for the conditions.
        self.db.execute("DROP TABLE IF EXISTS src")
        self.db.execute(f"CREATE TEMP TABLE src (n_, {', '.join(table_names)})")
        self.db.executemany(
            f"INSERT INTO src VALUES ({', '.join('?' for _ in range(len(table_names) + 1))})",
            [[i] + [stored(row.get(c)) for c in table_names] for i, row in enumerate(src)])
        holds = None
        if op["matched"] == "update_if":
            holds = set(self.db.execute(f"SELECT src.n_, tbl.rowid FROM src, tbl WHERE "
                                        f"{op['lite_condition']}"))
        by_key = {}
        for t in target:
            if key_of(t) is not None:
                by_key.setdefault(key_of(t), []).append(t)
        updates, inserts = [], []
        matched_targets = set()
        changers = {}
        for i, row in enumerate(src):
            key = key_of(row)
            found = by_key.get(key, []) if key is not None else []
            for t in found:
                matched_targets.add(t["rowid"])
            if found:
                if op["matched"] == "fail":
                    return "refuse"
                acting = [t for t in found if op["matched"] == "update_all"
                          or (op["matched"] == "update_if" and (i, t["rowid"]) in holds)]
                if acting:
                    changers[key] = changers.get(key, 0) + 1
                updates += [(i, t) for t in acting]
            elif op["not_matched"] == "insert":
                inserts.append(i)
                if key is not None:
                    changers[key] = changers.get(key, 0) + 1
        if any(c > 1 for c in changers.values()):
            return "refuse"
        deleted = []
        if op["by_source"] != "keep":
            unmatched = [t["rowid"] for t in target if t["rowid"] not in matched_targets]
            if op["by_source"] == "delete_if":
                chosen = {r for (r,) in self.db.execute(
                    f"SELECT rowid FROM tbl WHERE {op['lite_by_source']}")}
                unmatched = [r for r in unmatched if r in chosen]
            deleted = unmatched
        for i, t in updates:
            self.db.execute(f"UPDATE tbl SET {', '.join(f'{c} = ?' for c in names)} "
                            f"WHERE rowid = ?", [stored(src[i][c]) for c in names] + [t["rowid"]])
        for r in deleted:
            self.db.execute("DELETE FROM tbl WHERE rowid = ?", [r])
        self.insert({c: [src[i].get(c) for i in inserts] for c in table_names})
        self.db.execute("DROP TABLE src")
        # Keys that are the primary key record the inserted keys under their fields, in the
        # keys' order, so that a concurrent merge inserting one of them conflicts; other keys
        # record none.
        return {"inserted": len(inserts), "updated": len(updates), "deleted": len(deleted),
                "inserted_keys": on if self.keys_are_pk(on) else None}


def source_rows(rng, model, on, next_rid):
    """Source rows for a merge on the columns `on`: keys of the table, new ones, repeated and
    null ones (not in a column that holds none); all columns, or the keys, "rid", the columns
    that hold no null and some others."""
    cols = model.cols
    keys = model.keys(on)
    names = cols.names()
    if rng.random() < 0.3:
        fixed = ["rid"] + on + sorted(cols.required())
        others = [c for c in names if c not in fixed]
        names = fixed + rng.sample(others, rng.randint(0, len(others)))
        names = [c for c in cols.names() if c in names]
    n = rng.randint(0, 7)
    rows = {c: [] for c in names}
    previous = None
    for i in range(n):
        r = rng.random()
        if previous is not None and r < 0.15:
            key = previous
        elif keys and r < 0.6:
            key = rng.choice(keys)
        elif r < 0.75 and NULLS and not set(on) <= cols.required():
            key = tuple(None if c not in cols.required() else column_value(rng, cols, c)
                        for c in on)
        else:
            key = tuple(value(rng, KIND[cols.type_of(c)], "k") for c in on)
            key = tuple(100 + i if v is None else v for v in key)
        previous = key
        for c in names:
            if c == "rid":
                rows[c].append(next_rid + i)
            elif c in on:
                rows[c].append(key[on.index(c)])
            else:
                rows[c].append(column_value(rng, cols, c))
    return rows, n


def merge_condition(rng, cols, source_names):
    """An update condition over the source's and the target's columns: (engine, SQLite)."""
    lists = {kind: ["source." + c for c in cols.of(kind) if c in source_names]
             + ["target." + c for c in cols.of(kind)] for kind in ("int", "float", "str")}
    H.INT_COLS, H.FLOAT_COLS, H.STR_COLS = lists["int"], lists["float"], lists["str"]
    e, q = gen_pred(rng, rng.randint(0, 2))
    return e, q.replace("source.", "src.").replace("target.", "tbl.")


# A value no live row may hold: times 1,000 it overflows 64 bits, and it fits no 32-bit
# integer, so a computed or retyped column over it fails unless only live rows are computed on.
POISON = 50_000_000_000_000_000


def deleted_values_steps(rng, model, next_rid, guessed):
    """Steps that give some rows of a 64-bit column POISON (appended rows, or updated ones
    that a compaction then joins to other rows) and delete those rows, then a step that
    computes a column over it or retypes it; the model computes over live rows only. (first
    step, [later step as a function of the serial and the columns, or None], rows used), or
    None without such a column. A step after which live rows hold POISON carries
    "live_poison"."""
    # The type of a column computed by a random expression is the model's guess (an integer
    # expression over 32-bit columns may stay 32-bit): `guessed` holds their names, which a
    # rename keeps before its first "_".
    wide = [c for c in model.cols.of("int") if model.cols.type_of(c) == "int64"
            and c.split("_")[0] not in guessed]
    if not wide:
        return None
    c = rng.choice(wide)
    gone = f"{c} = {POISON}"
    # Some rows of the fragment that keeps the POISON rows hold other values, so that deleting
    # the POISON rows leaves that fragment in place, its deleted rows still stored.
    if rng.random() < 0.5:
        m = rng.randint(2, 6)
        rows = new_rows(rng, model.cols, m, next_rid)
        hit = rng.sample(range(m), rng.randint(1, m - 1))
        rows[c] = [POISON if i in hit else v for i, v in enumerate(rows[c])]
        first = {"kind": "append", "rows": rows, "live_poison": True}
        later = []
    else:
        # An update writes its rows into a fragment of their own: a compaction joins them to
        # the others before they are deleted.
        m = 0
        e, q = predicate(rng, model.cols)
        odd = rng.randint(0, 1)
        first = {"kind": "update", "filter": f"({e}) AND rid % 2 = {odd}",
                 "lite": f"({q}) AND rid % 2 = {odd}", "set": [[c, str(POISON)]],
                 "live_poison": True}
        later = [lambda serial, cols, now: {"kind": "compact", "target_rows": 1 << 20,
                                            "materialize_deletions": False, "live_poison": True}]

    def delete(serial, cols, now):
        return {"kind": "delete", "filter": gone, "lite": gone}

    def over_deleted(serial, cols, now):
        if c not in cols.names() or cols.type_of(c) != "int64":
            return None
        r = rng.random()
        # Only the deleted rows may hold a value the step cannot take: a live one (a column
        # computed as c * 1000 over and over) would make the engine's refusal right.
        (top,) = now.db.execute(f"SELECT max(abs({c})) FROM tbl").fetchone()
        top = top or 0
        if top > (1 << 31) - 1:
            r = 0.0
        if r < 0.35 and top * 1000 > (1 << 63) - 1:
            return None
        if r < 0.35:
            return {"kind": "add_expr", "name": f"x{serial}", "expr": f"{c} * 1000",
                    "lite": f"{c} * 1000", "want": "int64", "must_run": True}
        if r < 0.7:
            return {"kind": "add_expr", "name": f"x{serial}",
                    "expr": f"CAST(CAST({c} AS STRING) AS INT)",
                    "lite": f"CAST(CAST({c} AS TEXT) AS INTEGER)", "want": "int32",
                    "must_run": True}
        return {"kind": "cast", "column": c, "type": "int32"}

    return first, later + [delete, over_deleted], m


def delete_op(rng, cols):
    e, q = predicate(rng, cols)
    return {"kind": "delete", "filter": e, "lite": q}


# An update value its column's type cannot take is refused while planning, before any row is
# read, and leaves the table as it was (SQLite would store the text).
UNCASTABLE = "Can't cast value"


def update_op(rng, cols, uncastable=False):
    e, q = predicate(rng, cols)
    op = {"kind": "update", "filter": e, "lite": q, "set": assignments(rng, cols)}
    if cols.required():
        # The primary key's columns are left as they are: an assignment could make them null.
        op["set"] = [a for a in op["set"] if a[0] not in cols.required()] or [
            [cols.of("str")[0], "'zz'"]]
    free = [c for c in cols.of("int") if c not in {c for c, _ in op["set"]} | cols.required()]
    if uncastable and free and rng.random() < 0.04:
        op["set"] = op["set"] + [[rng.choice(free), "'abc'"]]
        op["refusal"] = UNCASTABLE
    return op


# A merge source with a column the table lacks is refused by the schema comparison, which names it.
EXTRA_SOURCE_COLUMN = "zz_not_in_table"
# A merge whose source lacks some columns and which deletes the target rows it does not match.
PARTIAL_BY_SOURCE = ("Deleting rows from the target table when there is no match in the source "
                     "table is not supported when the source data has a different schema than "
                     "the target data")


def merge_keys_op(rng, cols):
    """The keys of a merge: an integer column, or on a table with a primary key now and then
    none (the primary key's then) or the primary key's leaf names in any order (inside a
    struct, those of the top-level columns of the same names)."""
    on = [rng.choice(cols.of("int"))]
    if cols.pk and rng.random() < 0.6:
        leaves = [c.split(".")[-1] for c in cols.pk]
        if rng.random() < 0.35:
            on = []
        elif all(c in cols.names() for c in leaves):
            on = rng.sample(leaves, len(leaves))
    return on


def indexable(cols):
    """The columns an index may be built on: all but "rid" and the struct."""
    return [c for c in cols.names() if c != "rid" and KIND[cols.type_of(c)] != "struct"]


def share_new_key(rng, model, ops, merge):
    """Now and then gives the merge's first source row the first key of an earlier merge of the
    same concurrent step on the same columns that the table does not hold: two merges racing
    to insert one new key."""
    if not model.cols.pk or rng.random() < 0.3:
        return
    on = model.merge_keys(merge["on"])
    if not on or not merge["rows"].get(on[0]):
        return
    held = set(model.keys(on))
    for other in ops:
        theirs = model.merge_keys(other["on"]) if other["kind"] == "merge" else None
        if not theirs or sorted(theirs) != sorted(on) or not other["rows"].get(on[0]):
            continue
        key = tuple(other["rows"][c][0] for c in on)
        if None not in key and key not in held:
            for c in on:
                merge["rows"][c][0] = other["rows"][c][0]
            # Without nulls a source of some columns only updates (see merge_op).
            if rng.random() < 0.7 and (NULLS or len(merge["rows"]) == len(model.cols.cols)):
                merge["not_matched"] = "insert"
            return


def merge_op(rng, model, next_rid, extra_column=False, like=None):
    """A merge insert step and the number of source rows it takes; often on the keys of the
    merge `like`, in either order."""
    cols = model.cols
    on = merge_keys_op(rng, cols)
    if like and rng.random() < 0.7:
        on = rng.choice([like["on"], like["on"][::-1]])
    matching = model.merge_keys(on) or [c.split(".")[-1] for c in cols.pk
                                        if c.split(".")[-1] in cols.names()] or ["k"]
    rows, m = source_rows(rng, model, [c for c in matching if c in cols.names()] or
                          [cols.of("int")[0]], next_rid)
    if extra_column and rng.random() < 0.03:
        op = {"kind": "merge", "on": on, "rows": rows, "matched": "update_all",
              "not_matched": "insert", "extra_column": EXTRA_SOURCE_COLUMN,
              "refusal": f"unexpected=[{EXTRA_SOURCE_COLUMN}]"}
        return op, m
    op = {"kind": "merge", "on": on, "rows": rows,
          "matched": rng.choice(["update_all", "update_if", "do_nothing", "fail"]),
          "not_matched": rng.choice(["insert", "do_nothing"]),
          "by_source": rng.choice(["keep", "keep", "delete", "delete_if"]),
          "dedupe": rng.choice(["fail", "fail", "first_seen"])}
    if not NULLS and len(rows) < len(cols.cols):
        op["not_matched"] = "do_nothing"
    if len(rows) < len(cols.cols) and op["by_source"] != "keep" \
            and not (extra_column and rng.random() < 0.2):
        # A source of some columns cannot delete the rows it does not match (Model.merge): such
        # steps are kept now and then, to be refused, but not among concurrent steps, which are
        # judged by what they commit.
        op["by_source"] = "keep"
    if op["matched"] == "do_nothing" and op["not_matched"] == "do_nothing" \
            and op["by_source"] == "keep":
        if NULLS or len(rows) == len(cols.cols):
            op["not_matched"] = "insert"
        else:
            op["matched"] = "update_all"
    if op["matched"] == "fail" and len(rows) < len(cols.cols):
        op["matched"] = "update_all"
    if op["matched"] == "update_if":
        op["condition"], op["lite_condition"] = merge_condition(rng, cols, rows)
    if op["by_source"] == "delete_if":
        op["by_source_condition"], op["lite_by_source"] = predicate(rng, cols)
    if rng.random() < 0.5:
        # On or off, a scalar index on the key must leave the merge's outcome as it is.
        op["use_index"] = rng.random() < 0.5
    if rng.random() < 0.2:
        op["skip_auto_cleanup"] = True
    return op, m


def compact_op(rng, target_rows, max_rows_per_group, ratios, defer_share):
    """A compaction with the settings that decide which fragments are rewritten drawn, and those
    that must not change the rows (tasks, batches, budgets, the copy mode) off their defaults."""
    op = {"kind": "compact", "target_rows": rng.choice(target_rows),
          "max_rows_per_group": rng.choice(max_rows_per_group),
          "deletion_ratio": rng.choice(ratios), "defer_remap": rng.random() < defer_share}
    draws = {"materialize_deletions": [False, True], "max_concurrent_tasks": [1, 2, 16],
             "batch_size": [1, 3, 1024], "max_bytes_per_file": [1, 64, 4096],
             "copy_read_budget": [1, 4096], "source_fragment_cap": [1, 2, 5],
             "mode": ["reencode", "prefer_binary", "require_binary"]}
    for key, choices in draws.items():
        if rng.random() < 0.3:
            op[key] = rng.choice(choices)
    for key in ("allow_binary_copy", "require_binary_copy"):
        if rng.random() < 0.2:
            op[key] = True
    if rng.random() < 0.03:
        op[rng.choice(["target_rows", "max_concurrent_tasks"])] = 0
    return op


def optimize_op(rng):
    op = {"kind": "optimize_indices"}
    if rng.random() < 0.4:
        op["merge_count"] = rng.choice([0, 1, 2, 5])
    if rng.random() < 0.3:
        op["merge_all"] = True
    return op


def index_name(rng, model, column):
    """The naming of an index on `column`: the engine's default, another column's name or
    default index name, a nested field path, a name with blanks or letters beyond ASCII, the
    column's own name, or the name of an index there is (refused when that index is on
    another column)."""
    others = [c for c in model.cols.names() if c != column] or ["rid"]
    taken = [ix[0] for ix in model.indexes]
    r = rng.randrange(9)
    if r == 0 or (r == 8 and not taken):
        return {"default_name": True}
    if r == 1:
        name = rng.choice(others)
    elif r == 2:
        name = rng.choice(others) + "_idx"
    elif r == 3:
        name = rng.choice(others) + "." + rng.choice(["x", "item", column])
    elif r == 4:
        name = rng.choice(SPACED_NAMES)
    elif r == 5:
        if rng.random() < 0.5:
            return {"name_hex": rng.choice(MALFORMED_NAMES).hex()}
        name = rng.choice(FOREIGN_NAMES)
    elif r == 6:
        name = column
    elif r == 7:
        name = column + "_idx"
    else:
        name = rng.choice(taken)
    return {"name": name}


def named_index_op(rng, model, steps_made, early):
    """A step of the index maintenance the named indexes go through: a build, a restore of an
    earlier version, the merge of the deltas or a compaction."""
    r = 0.0 if early else rng.random()
    if r < 0.45:
        column = rng.choice([c for c in model.cols.names() if c != "rid"])
        kind = rng.choice(NAMED_INDEX_KINDS[KIND[model.cols.type_of(column)]])
        return {"kind": "create_index", "column": column, "index": kind,
                "params": index_params(rng, kind, edges=True)}
    if r < 0.6 and steps_made:
        return {"kind": "restore", "step": rng.randint(-1, steps_made - 1)}
    if r < 0.85:
        return optimize_op(rng)
    return compact_op(rng, [4, 16, 1 << 20], [1024], [0.0, 0.1], 0.4)


def indexed_query(rng, column, col_kind, index_kind):
    """A filter on an indexed column of the form its index answers: (engine, SQLite)."""
    if col_kind == "list":
        return list_predicate(rng, column)
    if col_kind == "bool":
        text = rng.choice(BOOL_FORMS).format(b=column)
        return text, text
    if col_kind == "json":
        get = f"json_get_int({column}, 'a')"
        v, w = rng.randint(-5, 5), rng.randint(-5, 5)
        text = rng.choice([f"{get} = {v}", f"{get} > {v}", f"{get} <= {v}", f"{get} <> {v}",
                           f"{get} IN ({v}, {w})", f"{get} IS NULL", f"{get} IS NOT NULL"])
        return text, text
    if col_kind == "str":
        lit = "".join(rng.choice(["a", "b", "A", "x"]) for _ in range(rng.randint(1, 3)))
        if index_kind == "inverted" or rng.random() < 0.15:
            words = " ".join(rng.sample(["a", "b", "ab", "x", "A", "B", "zz"], rng.randint(1, 2)))
            text = f"contains_tokens({column}, '{words}')"
        elif index_kind == "ngram" or rng.random() < 0.15:
            text = f"contains({column}, '{lit}')"
            return text, f"(instr({column}, '{lit}') > 0)"
        else:
            text = rng.choice([f"{column} = '{lit}'", f"{column} > '{lit}'",
                               f"{column} IN ('{lit}', 'a', '')", f"{column} IS NULL",
                               f"{column} LIKE '{lit}%'", f"{column} <> '{lit}'"])
        return (f"NOT {text}", f"NOT {text}") if rng.random() < 0.2 else (text, text)
    if col_kind == "float":
        v, w = sorted(rng.randint(-40, 40) / 4.0 for _ in range(2))
    else:
        v, w = sorted(rng.randint(-20, 20) for _ in range(2))
    text = rng.choice([f"{column} = {v}", f"{column} > {v}", f"{column} < {v}",
                       f"{column} >= {v}", f"{column} IN ({v}, {w})", f"{column} IS NULL",
                       f"{column} BETWEEN {v} AND {w}", f"NOT ({column} = {v})"])
    return text, text


def indexed_queries(rng, model, most=2):
    """Filters on the columns of up to `most` indexes of the table."""
    live = model.live_indexes()
    chosen = rng.sample(live, min(most, len(live)))
    return [indexed_query(rng, column, KIND[model.cols.type_of(column)], kind)
            for _, column, kind in chosen]


class Script:
    """A seed's table, layout and steps, made while the model follows them. With
    `concurrent_share` that share of the steps are concurrent ones (see concurrent_rounds.py)."""

    base = BASE

    def __init__(self, seed, steps=(10, 40), concurrent_share=0.0, names=False, version=None,
                 deleted_values=False):
        rng = random.Random(seed)
        self.seed = seed
        self.base = NAMED_BASE if names else BASE
        kinds = NAMED_INDEX_KINDS if names else INDEX_KINDS
        # The primary key is drawn apart, so that a seed without one makes the steps it made
        # before keys were drawn.
        keyed = random.Random(f"primary key {seed}")
        pk = []
        if not names and not deleted_values and keyed.random() < 0.35:
            pk = keyed.choice(PRIMARY_KEYS)
            if any("." in c for c in pk) or keyed.random() < 0.5:
                self.base = self.base + [("p", STRUCT)]
        n = rng.randint(3, 40)
        table_cols = Cols(self.base, pk)
        self.table = {c: [column_value(rng, table_cols, c) for _ in range(n)]
                      for c in table_cols.names()}
        self.table["rid"] = list(range(n))
        next_rid = 1000
        self.layout = {
            "version": rng.choice(["2.0", "2.1"]),
            "stable_row_ids": rng.random() < 0.5,
            "max_rows_per_file": rng.choice([3, 5, 8, 1024]),
        }
        if version:
            # Drawn all the same, so that a seed's steps stay those of its drawn layout.
            self.layout["version"] = version
        if rng.random() < 0.2:
            self.layout["max_bytes_per_file"] = rng.choice([1, 64, 4096])
            self.layout["batch_rows"] = rng.choice([1, 2, 5])
        if pk:
            self.layout["primary_key"] = pk
        if rng.random() < 0.3 and not concurrent_share:
            # None: no automatic cleanup; else every `interval` versions (0: every one), those
            # older than the age.
            self.layout["auto_cleanup"] = rng.choice([None, {
                "interval": rng.choice([0, 1, 2, 5]),
                "older_than_seconds": rng.choice([0, 0, 3600])}])
        model = Model(self.table, self.base, pk)
        indexes = []
        # With random names the indexes are built by the steps, the first ones among the first.
        for _ in range(0 if names else rng.choice([0, 1, 1, 2, 3])):
            c = rng.choice(indexable(model.cols))
            kind = rng.choice(INDEX_KINDS[KIND[model.cols.type_of(c)]])
            if c not in [i[0] for i in indexes]:
                indexes.append([c, kind, index_params(rng, kind)])
                model.create_index({"column": c, "index": kind})
        self.layout["indexes"] = indexes
        self.ops = []
        states = []
        first_state = model.state()
        serial = 0
        # With deleted_values: the steps still to come of deleted_values_steps, and the steps
        # whose version holds POISON in live rows, which no later step reads or restores.
        queued = []
        poisoned = set()
        guessed = set()
        for step in range(rng.randint(*steps)):
            serial += 1
            cols = model.cols
            r = rng.random()
            op = None
            if queued and (len(queued) > 1 or rng.random() < 0.7):
                op = queued.pop(0)(serial, cols, model)
            elif deleted_values and rng.random() < 0.2 and (
                    planned := deleted_values_steps(rng, model, next_rid, guessed)):
                op, queued, m = planned
                next_rid += m
            elif names and (step < rng.randint(1, 3) or rng.random() < 0.25):
                op = named_index_op(rng, model, len(states), step < 3)
            elif concurrent_share and rng.random() < concurrent_share:
                op = {"kind": "concurrent", "shared": rng.random() < 0.5, "ops": []}
                for _ in range(rng.randint(2, 3)):
                    c = rng.random()
                    # On a table with a primary key most ops are merges, many of them on the
                    # keys of the round's first merge, racing to insert its new key.
                    merges = [o for o in op["ops"] if o["kind"] == "merge"]
                    if c < 0.3:
                        sub = delete_op(rng, cols)
                    elif c < 0.6 and not (cols.pk and rng.random() < 0.6):
                        sub = update_op(rng, cols)
                    else:
                        sub, m = merge_op(rng, model, next_rid,
                                          like=merges[0] if merges and cols.pk else None)
                        next_rid += m
                        share_new_key(rng, model, op["ops"], sub)
                    sub["retries"] = rng.choice([0, 0, 1, 2])
                    op["ops"].append(sub)
            elif r < 0.12:
                op = delete_op(rng, cols)
            elif r < 0.24:
                op = update_op(rng, cols, uncastable=True)
            elif r < 0.34:
                m = rng.randint(1, 12) if rng.random() < 0.9 else rng.randint(20, 60)
                op = write_options(rng, {"kind": "append", "rows": new_rows(rng, cols, m,
                                                                            next_rid)})
                next_rid += m
            elif r < 0.50:
                op, m = merge_op(rng, model, next_rid, extra_column=True)
                next_rid += m
            elif r < 0.55:
                cols.point()
                for _ in range(30):
                    sql, is_int = H.Gen(rng).num(2)
                    if is_int is not None and any(re.search(rf"\b{re.escape(c)}\b", sql)
                           for c in cols.of("int") + cols.of("float")) \
                            and (NULLS or not re.search(r"NULL|/|%|CASE", sql)):
                        break
                else:
                    sql, is_int = f"{rng.choice(cols.of('int'))} * 3", True
                op = {"kind": "add_expr", "name": f"x{serial}", "expr": sql, "lite": sql,
                      "want": "int64" if is_int else "float64"}
                guessed.add(op["name"])
            elif r < 0.58:
                t = rng.choice(["int64", "float64", "utf8", "bool", "list<utf8>"])
                if NULLS:
                    op = {"kind": "add_null", "name": f"n{serial}", "type": t}
            elif r < 0.62:
                droppable = [n for n, t in cols.cols
                             if n != "rid" and (KIND[t] in ("bool", "list", "json")
                                                or len(cols.of(KIND[t])) >= 2)
                             and n not in cols.required()]
                if droppable:
                    op = {"kind": "drop", "columns": [rng.choice(droppable)]}
            elif r < 0.66:
                # The primary key's columns keep their names (a top-level "k" beside the
                # struct's is renamed).
                name = rng.choice([c for c in cols.names()[1:] if c not in cols.required()])
                op = {"kind": "rename", "column": name, "to": f"{name.split('_')[0]}_r{serial}"}
                if rng.random() < 0.1:
                    del op["to"]
                    op["to_hex"] = rng.choice(MALFORMED_NAMES).hex()
            elif r < 0.69 and [c for c in cols.of("int") if c not in cols.required()]:
                name = rng.choice([c for c in cols.of("int") if c not in cols.required()])
                t = cols.type_of(name)
                op = {"kind": "cast", "column": name, "type": "int32" if t == "int64" else "int64"}
            elif r < 0.75:
                c = rng.choice(indexable(cols))
                kind = rng.choice(kinds[KIND[cols.type_of(c)]])
                op = {"kind": "create_index", "column": c, "index": kind,
                      "params": index_params(rng, kind, edges=True)}
                if rng.random() < 0.2:
                    op["train"] = False
            elif r < 0.83:
                op = compact_op(rng, [2, 4, 16, 1 << 20], [2, 1024], [0.0, 0.1, 0.5, 0.99, 1.0],
                                0.25)
            elif r < 0.88:
                op = optimize_op(rng)
            elif r < 0.90:
                op = {"kind": "optimize_all"}
            elif r < 0.91:
                op = {"kind": "prune"}
            elif r < 0.92:
                m = rng.randint(0, 12)
                op = write_options(rng, {"kind": "overwrite", "rows": new_rows(rng, cols, m,
                                                                               next_rid)})
                next_rid += m
            elif r < 0.935 and states:
                op = {"kind": "tag", "step": rng.randint(-1, len(states) - 1),
                      "name": f"t{serial}"}
                # The main branch named as none, as "main", or so in the tag file: all alike.
                main_as = rng.choice([None, "name", "file"])
                if main_as:
                    op["main_as"] = main_as
            elif r < 0.945 and not concurrent_share:
                op = {"kind": "config", "set": cleanup_config(rng)}
            elif r < 0.95:
                op = {"kind": "cleanup", "delete_unverified": rng.random() < 0.5,
                      "error_if_tagged": rng.random() < 0.5}
                if states and rng.random() < 0.5:
                    op["cutoff_step"] = rng.randint(-1, len(states) - 1)
                else:
                    op["older_than_seconds"] = rng.choice([0, 3600])
            elif states:
                j = rng.randint(-1, len(states) - 1)
                op = {"kind": "checkout", "step": j}
            if op is None:
                continue
            if op["kind"] in ("checkout", "restore") and op["step"] in poisoned:
                continue
            # A restore the table refuses (its version cleaned up) would leave the model's
            # column types apart from the table's, which these steps rely on.
            if deleted_values and op["kind"] == "restore":
                continue
            poisoning = op.pop("live_poison", False)
            if names and op["kind"] == "create_index":
                op.update(index_name(rng, model, op["column"]))
            if op["kind"] == "checkout":
                old = Cols(states[op["step"]][0] if op["step"] >= 0 else self.base)
                op["queries"] = [predicate(rng, old) for _ in range(3)]
            elif op["kind"] == "restore":
                model = model_of(states[op["step"]] if op["step"] >= 0 else first_state)
                op["queries"] = [predicate(rng, model.cols) for _ in range(2)]
                op["queries"] += indexed_queries(rng, model)
            elif poisoning:
                # Filters of live POISON values may overflow where SQLite turns to floats.
                model.apply(op)
                op["queries"] = []
                poisoned.add(len(states))
            else:
                model.apply(op)
                op["queries"] = [predicate(rng, model.cols) for _ in range(2 if names else 4)]
                if names:
                    op["queries"] += indexed_queries(rng, model)
            self.ops.append(op)
            states.append(states[-1] if op["kind"] == "checkout" else model.state())

    def request(self, uri=None):
        """The driver's input, which also carries SQLite's texts (the driver ignores them)."""
        req = {"columns": [{"name": c, "type": t, "values": self.table[c]}
                           for c, t in self.base],
               "ops": self.ops}
        if uri:
            req["uri"] = uri
        req.update(self.layout)
        return req

    @staticmethod
    def from_request(req):
        script = Script.__new__(Script)
        script.seed = None
        script.base = [(c["name"], c["type"]) for c in req["columns"]]
        script.table = {c["name"]: c["values"] for c in req["columns"]}
        script.ops = req["ops"]
        script.layout = {k: req[k] for k in ("version", "stable_row_ids", "max_rows_per_file",
                                              "indexes", "max_bytes_per_file", "batch_rows",
                                              "auto_cleanup", "primary_key")
                         if k in req}
        return script


def run_driver(driver, request):
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as fh:
        json.dump(request, fh)
        path = fh.name
    try:
        res = subprocess.run([driver, path], capture_output=True, text=True, timeout=600)
    finally:
        os.unlink(path)
    if res.returncode != 0:
        return None, f"driver exit {res.returncode}: {res.stderr[-2000:]}"
    lines = [json.loads(line) for line in res.stdout.splitlines()]
    history = [line["history"] for line in lines if "history" in line]
    return [line for line in lines if "history" not in line], history[0] if history else []


def sort_rows(rows):
    return sorted(rows, key=lambda r: [(v is None, str(type(v) is str),
                                        json.dumps(v) if isinstance(v, dict)
                                        else v if v is not None else 0) for v in r])


def strip_meta(got, stable):
    rows = got.get("rows", [])
    return [r[:-3] for r in rows] if stable else rows


def check(driver, script, rounds=None):
    """Runs the script on the engine and the model; the first disagreement, or None. Each
    concurrent step's class is counted in `rounds`."""
    with tempfile.TemporaryDirectory() as tmp:
        lines, history = run_driver(driver, script.request(os.path.join(tmp, "t")))
    if isinstance(history, str):
        return ("driver", history)
    if len(lines) != len(script.ops):
        return ("driver", f"{len(lines)} lines for {len(script.ops)} steps")
    stable = script.layout["stable_row_ids"]
    model = Model(script.table, script.base, script.layout.get("primary_key", ()))
    for ix in script.layout["indexes"]:
        model.create_index({"column": ix[0], "index": ix[1]})
    first_state = model.state()
    first_version = 1 + len(script.layout["indexes"])
    states = []  # (state, version) after each step
    # Versions below pruned_below may be gone, those in `gone` must be, the tagged ones (tag
    # name -> version) must stay.
    pruned_below = 0
    gone = set()
    tags = {}
    # The table's automatic cleanup as its configuration sets it: the interval, the age in
    # seconds and the versions to retain, each None when absent or "bad" when unreadable.
    auto = script.layout.get("auto_cleanup", {"interval": 20, "older_than_seconds": 14 * 86400})
    auto = {"interval": None, "age": None, "retain": None} if auto is None else {
        "interval": auto["interval"], "age": auto["older_than_seconds"], "retain": None}

    def after_commits(below, start, end, skipped=False):
        """A cleanup run after the commit of each `interval`-th version (0: of every one),
        from that new version, removes the versions before it, or with versions to retain,
        those below the last ones; none with an unreadable setting (its failure never fails
        the commit) or an age above the run's."""
        settings = auto.values()
        if skipped or auto["interval"] is None or "bad" in settings or auto["retain"] == 0:
            return below
        if auto["age"] is not None and auto["age"] >= 3600:
            return below
        for w in range(start + 1, end + 1):
            if auto["interval"] == 0 or w % auto["interval"] == 0:
                below = max(below, w - ((auto["retain"] or 1) - 1))
        return below

    pruned_below = after_commits(pruned_below, 1, first_version)

    def may_be_gone(v):
        return v < pruned_below and v not in tags.values()

    # The automatic-cleanup settings each version holds: a restore brings back the restored
    # version's, which then govern the cleanup after its own commit.
    autos = {}
    for i, (op, got) in enumerate(zip(script.ops, lines)):
        where = f"step {i} ({op['kind']})"
        kind = op["kind"]
        autos[states[-1][1] if states else first_version] = dict(auto)
        if kind in ("checkout", "tag"):
            j = op["step"]
            state, v = (first_state, first_version) if j < 0 else states[j]
            if "error" in got:
                if may_be_gone(v):
                    states.append(states[-1] if states else (first_state, first_version))
                    continue
                return (f"{kind}: error", f"{where}: {got['error']}")
            if v in gone:
                return (f"{kind}: cleaned version", f"{where}: version {v}, which a cleanup "
                                                    f"removed, is still there")
            if kind == "tag":
                tags[op["name"]] = v
                state = model.state()
            fail = compare_state(model_of(state), got, stable, op, where)
            if fail:
                return fail
            states.append(states[-1] if states else (first_state, first_version))
            continue
        before = model.state()
        before_version = states[-1][1] if states else first_version
        if kind == "restore":
            j = op["step"]
            state, v = (first_state, first_version) if j < 0 else states[j]
            if "error" in got:
                if may_be_gone(v) and got["version"] == before_version:
                    states.append((before, before_version))
                    continue
                return (f"{kind}: error", f"{where}: {got['error']}")
            if v in gone:
                return (f"{kind}: cleaned version", f"{where}: version {v}, which a cleanup "
                                                    f"removed, was restored")
            if v in autos:
                auto.clear()
                auto.update(autos[v])
            pruned_below = after_commits(pruned_below, before_version, got["version"])
            if got["version"] != before_version + 1:
                return (f"{kind}: version", f"{where}: version {got['version']} after "
                                            f"{before_version}")
            model = model_of(state)
            fail = compare_state(model, got, stable, op, where)
            if fail:
                return fail
            states.append((model.state(), got["version"]))
            continue
        if kind == "concurrent":
            klass, after, fail = judge_concurrent(model, before_version, op, got, stable, history)
            if rounds is not None:
                committed = sum(r.get("committed") is not None for r in got.get("ops") or [])
                key = klass if committed >= 2 else f"{klass}, at most one commit"
                rounds[key] = rounds.get(key, 0) + 1
            if fail:
                return (f"concurrent: {fail[0]}", f"{where}: {fail[1]}", (i, staged(op, got)))
            model = after
            pruned_below = after_commits(pruned_below, before_version, got["version"])
            fail = compare_state(model, got, stable, op, where)
            if fail:
                return fail
            states.append((model.state(), got["version"]))
            continue
        model.refusal = None
        cutoff = None
        if kind in ("prune", "cleanup"):
            # The versions before the cutoff go, but a tagged one stays, or with error_if_tagged
            # (the default) the cleanup is refused.
            if "cutoff_step" in op:
                j = op["cutoff_step"]
                cutoff = first_version if j < 0 else states[j][1]
            elif op.get("older_than_seconds", 0) == 0:
                cutoff = before_version
            else:
                cutoff = 0
            cutoff = min(cutoff, before_version)
            held = [v for v in tags.values() if v < cutoff]
            if held and op.get("error_if_tagged", True):
                model.refusal = TAGGED
        try:
            outcome = model.apply(op) if model.refusal is None else "refuse"
        except sqlite3.Error as e:
            # A step naming a column that an earlier refused step would have made (or, in a
            # shrunk script, a dropped one): the engine must refuse it too.
            if "error" not in got:
                return ("invalid script", f"{where}: SQLite: {e}")
            outcome = "refuse"
        if "error" in got:
            # The planner refuses a few filter and expression shapes SQLite runs; any other
            # refusal SQLite's model does not make is a fault. Either way nothing may change.
            planner = kind in PLANNER_REFUSALS or any(m in got["error"] for m in PLANNER_MESSAGES)
            # A step of a shape the planner takes ("must_run") has no such excuse.
            planner = planner and not op.get("must_run")
            # With stable row ids a compaction has no old addresses to record for a deferred
            # remap, and says so.
            planner = planner or (kind == "compact" and stable and op.get("defer_remap")
                                  and "defer_index_remap requires row_addrs" in got["error"])
            required = op.get("mode", "require_binary" if op.get("allow_binary_copy")
                              and op.get("require_binary_copy") else None) == "require_binary"
            planner = planner or (kind == "compact" and required
                                  and NO_BINARY_COPY in got["error"])
            planner = planner or (kind == "create_index" and op.get("params") == BLOOM_LARGEST
                                  and BLOOM_TOO_LARGE in got["error"])
            if outcome != "refuse" and not planner:
                return (f"{kind}: refused", f"{where}: {got['error']}")
            # A filter the planner refuses is met before an uncastable update value, and a merge's
            # condition on the rows it does not match before the merge's own refusal.
            filter_first = (op.get("refusal") or model.refusal == PARTIAL_BY_SOURCE) \
                and any(m in got["error"] for m in PLANNER_MESSAGES)
            if model.refusal and model.refusal not in got["error"] and not filter_first:
                return (f"{kind}: refusal text", f"{where}: {got['error']!r} where the refusal "
                                                 f"says {model.refusal!r}")
            model = model_of(before)
            if got["version"] != before_version:
                return (f"{kind}: refused with a new version",
                        f"{where}: version {got['version']} after {before_version}: "
                        f"{got['error']}")
            fail = compare_state(model, got, stable, op, where + " (refused: " + got["error"]
                                 + ")", queries=False)
            if fail:
                return fail
            states.append((model.state(), before_version))
            continue
        if outcome == "refuse":
            return (f"{kind}: not refused", f"{where}: the engine ran a step that must fail")
        for key in ("count", "inserted", "updated", "deleted", "inserted_keys"):
            if key in (outcome or {}) and got.get(key) != outcome[key]:
                return (f"{kind}: {key}", f"{where}: {key} {got.get(key)} where SQLite has "
                                          f"{outcome[key]}")
        if kind == "config":
            for key, text in op["set"].items():
                auto[CLEANUP_KEYS[key]] = parse_cleanup_setting(key, text)
        if cutoff is not None:
            pruned_below = max(pruned_below, cutoff)
            gone |= {v for v in range(1, cutoff) if v not in tags.values()}
        pruned_below = after_commits(pruned_below, before_version, got["version"],
                                     op.get("skip_auto_cleanup", False))
        fail = compare_state(model, got, stable, op, where)
        if fail:
            return fail
        states.append((model.state(), got["version"]))
    return None


def staged(op, got):
    """The concurrent step as its committed ops ran, one after another in commit order, each on
    the step's first version (none when one of them read a later version): a race replayed
    without threads, which the shrinking can work on."""
    results = got.get("ops")
    if not isinstance(results, list):
        return None
    committed = sorted((r["committed"], i) for i, r in enumerate(results)
                       if r and r.get("committed") is not None)
    if any(len(results[i]["read"]) > 1 for _, i in committed):
        return None
    out = dict(op, ops=[dict(op["ops"][i], retries=0) for _, i in committed])
    out["staged"] = list(range(len(committed)))
    return out


def judge_concurrent(model, base_version, op, got, stable, history):
    """A concurrent step judged against snapshot isolation: (class, model after it, failure)."""
    rows_of = lambda m: sort_rows(m.rows())
    # Versions a later prune removed are checked out with an error: not compared.
    by_version = {h.get("version"): h for h in history if "error" not in h}

    def engine_rows_at(v):
        return sort_rows(strip_meta(by_version[v], stable)) if v in by_version else None

    def refused_ok(sub, error):
        return sub["kind"] in PLANNER_REFUSALS or any(m in error for m in PLANNER_MESSAGES)

    return concurrent_rounds.judge_round(model, base_version, op, got, Model, rows_of,
                                         sort_rows(strip_meta(got, stable)), engine_rows_at,
                                         refused_ok)


def model_of(state):
    cols, rows, indexes, ids, next_id, pk = state
    m = Model({})
    m.indexes, m.ids, m.next_id = copy.deepcopy(indexes), dict(ids), next_id
    m.db.execute("DROP TABLE tbl")
    m.cols = Cols(cols, pk)
    m.db.execute(f"CREATE TABLE tbl ({', '.join(m.cols.names())})")
    names = m.cols.names()
    if rows:
        m.db.executemany(f"INSERT INTO tbl VALUES ({', '.join('?' for _ in names)})",
                         [[stored(v) for v in row] for row in rows])
    return m


def compare_state(model, got, stable, op, where, queries=True):
    want_names = model.cols.names()
    got_names = [n for n, _ in got.get("schema", [])]
    if got_names != want_names:
        return ("schema", f"{where}: columns {got_names} where SQLite has {want_names}")
    want = sort_rows(model.rows())
    have = sort_rows(strip_meta(got, stable))
    if have != want:
        missing = [r for r in want if r not in have][:5]
        extra = [r for r in have if r not in want][:5]
        return ("rows", f"{where}: {len(have)} rows where SQLite has {len(want)}; missing "
                        f"{missing}, extra {extra}")
    if not queries:
        return None
    for (engine, lite), answer in zip(op["queries"], got.get("queries", [])):
        expected = model.answer(lite)
        if "error" in answer:
            if isinstance(expected, str) or any(m in answer["error"] for m in PLANNER_MESSAGES):
                continue
            return ("query: error", f"{where}: {engine!r} failed: {answer['error']}")
        if isinstance(expected, str):
            return ("query: sqlite error", f"{where}: {lite!r}: {expected}")
        for key, value_ in (("count", answer["count"]), ("count_noindex", answer["count_noindex"])):
            if value_ != len(expected):
                return (f"query: {key}", f"{where}: {key}({engine!r}) = {value_} where SQLite "
                                         f"has {len(expected)}")
        for key in ("rids", "rids_noindex"):
            if answer[key] != expected:
                return (f"query: {key}", f"{where}: {key} of {engine!r}: {answer[key]} where "
                                         f"SQLite has {expected}")
    return None


def without_steps(ops, start, size):
    """The steps without steps start..start+size-1; a checkout of a dropped step reads the step
    before it. None when a kept checkout would read a step after it."""
    out = []
    for i, op in enumerate(ops):
        if start <= i < start + size:
            continue
        for key in ("step", "cutoff_step"):
            if key not in op or op["kind"] not in ("checkout", "restore", "tag", "cleanup"):
                continue
            op = dict(op)
            if op[key] >= start + size:
                op[key] -= size
            elif op[key] >= start:
                op[key] = start - 1
            if op[key] >= len(out):
                return None
        out.append(op)
    return out


def shrink(driver, script, failure, budget=250):
    """Drops steps (in runs, then one by one), queries, first rows and indexes while the same
    kind of disagreement remains."""
    tries = [0]

    def still_fails(candidate):
        if tries[0] >= budget:
            return False
        tries[0] += 1
        try:
            got = check(driver, candidate)
        except (KeyError, ValueError, IndexError, sqlite3.Error):
            return False  # the shrunk script no longer makes sense to the model
        return got is not None and got[0] == failure[0]

    def variant(**fields):
        candidate = copy.copy(script_ref[0])
        for k, v in fields.items():
            setattr(candidate, k, v)
        return candidate

    script_ref = [script]
    changed = True
    while changed and tries[0] < budget:
        changed = False
        size = max(1, len(script_ref[0].ops) // 2)
        while size >= 1 and tries[0] < budget:
            start = len(script_ref[0].ops) - size
            while start >= 0 and tries[0] < budget:
                ops = without_steps(script_ref[0].ops, start, size)
                if ops is not None and still_fails(variant(ops=ops)):
                    script_ref[0], changed = variant(ops=ops), True
                start -= size
            size //= 2
        best = script_ref[0]
        for i in range(len(best.ops)):
            for q in range(len(best.ops[i].get("queries", [])) - 1, -1, -1):
                ops = copy.deepcopy(script_ref[0].ops)
                del ops[i]["queries"][q]
                if still_fails(variant(ops=ops)):
                    script_ref[0], changed = variant(ops=ops), True
        n = len(script_ref[0].table["rid"])
        size = max(1, n // 2)
        while size >= 1 and tries[0] < budget:
            start = 0
            while start < len(script_ref[0].table["rid"]) and tries[0] < budget:
                table = {c: v[:start] + v[start + size:] for c, v in script_ref[0].table.items()}
                if table["rid"] and still_fails(variant(table=table)):
                    script_ref[0], changed = variant(table=table), True
                else:
                    start += size
            size //= 2
        for ix in range(len(script_ref[0].layout["indexes"]) - 1, -1, -1):
            layout = copy.deepcopy(script_ref[0].layout)
            del layout["indexes"][ix]
            if still_fails(variant(layout=layout)):
                script_ref[0], changed = variant(layout=layout), True
    return script_ref[0]


def describe(script):
    return json.dumps(script.request())


def null_free_cases(version):
    """Small scripts for a layout whose tables hold no null (see NULLS): a merge whose source
    holds the key and one other column rewrites that column into a new file of each fragment it
    touches, the old file kept beside it; every later read, filter, delete and update must see
    the new values. The rewritten fields stand first (rid, which every merge rewrites), in the
    middle and last among the file's fields."""
    cases = []
    n = 10
    base = {"rid": list(range(n)), "uid": list(range(n)), "k": [i % 3 for i in range(n)],
            "a": [i * 7 % 11 for i in range(n)], "f": [i / 4 for i in range(n)],
            "s": ["s%d" % i for i in range(n)], "b": [True] * n,
            "l": [["a"] if i % 2 else ["b", "x"] for i in range(n)]}
    queries = [["b = false", "b = false"], ["NOT b", "NOT b"], ["b AND uid < 6", "b AND uid < 6"],
               ["s >= 's5'", "s >= 's5'"], ["uid >= 0", "uid >= 0"]]
    # The source's rid is always rewritten too (an updated row takes its source row's rid): the
    # first field of the table's files.
    values = {"uid": [50, 51, 52, 53], "s": ["z0", "z1", "z2", "z3"], "b": [False] * 4,
              "l": [["x"], ["x"], ["x"], ["x"]]}
    for key, other in (("a", "uid"), ("uid", "s"), ("uid", "b"), ("uid", "l")):
        keys = base[key][:4]
        for rows_per_file in (1024, 4):
            script = Script.__new__(Script)
            script.seed, script.table = None, base
            script.layout = {"version": version, "stable_row_ids": rows_per_file == 4,
                             "max_rows_per_file": rows_per_file, "indexes": []}
            script.ops = [
                {"kind": "merge", "on": [key], "rows": {"rid": [100, 101, 102, 103], key: keys,
                                                        other: values[other]},
                 "matched": "update_all", "not_matched": "do_nothing", "by_source": "keep",
                 "dedupe": "fail", "queries": queries},
                {"kind": "update", "filter": "b = false", "lite": "b = false",
                 "set": [["a", "a + 1"]], "queries": queries},
                {"kind": "delete", "filter": "NOT b OR s >= 'z'", "lite": "NOT b OR s >= 'z'",
                 "queries": queries}]
            cases.append((f"merge of {key} and {other}, {rows_per_file} rows a file, storage "
                          f"{version}", script))
    return cases


def fixed_cases():
    """Small scripts of faults the random scripts found, shrunk, each checked like a seed:
    (name, script)."""
    table = {"rid": [0, 1, 2, 3, 4, 5], "uid": [0, 1, 2, 3, 4, None], "k": [1, 1, 2, 2, None, 3],
             "a": [5, 6, 7, 8, 9, 10], "f": [0.5, 1.5, None, 2.5, 3.5, 4.5],
             "s": ["a", "b", None, "ab", "ba", "x"], "b": [True, False, None, True, False, True],
             "l": [["a"], [], None, ["a", "b"], ["x"], ["b", "b"]]}
    queries = [["uid = 3", "uid = 3"], ["uid >= 0", "uid >= 0"], ["s = 'ab'", "s = 'ab'"]]
    cases = []
    # With stable row ids an update moves rows to new fragments under their old ids: an index
    # that finds rows by fragment and offset must not claim them there, before or after the
    # index is brought up to date.
    for kind in ("zonemap", "bloomfilter"):
        for version in ("2.0", "2.1"):
            script = Script.__new__(Script)
            script.seed, script.table = None, table
            script.layout = {"version": version, "stable_row_ids": True, "max_rows_per_file": 4,
                             "indexes": [["uid", kind, INDEX_PARAMS[kind]],
                                         ["s", kind, INDEX_PARAMS[kind]]]}
            script.ops = [
                {"kind": "update", "filter": "uid = 3", "lite": "uid = 3", "set": [["k", "7"]],
                 "queries": queries},
                {"kind": "optimize_indices", "queries": queries},
                {"kind": "update", "filter": "a > 5", "lite": "a > 5",
                 "set": [["b", "NOT b"]], "queries": queries},
            ]
            cases.append((f"update beside a {kind} index, storage {version}", script))

    def case(name, layout, ops, rows=table):
        script = Script.__new__(Script)
        script.seed, script.table, script.ops = None, rows, ops
        script.layout = dict({"version": "2.1", "stable_row_ids": False, "max_rows_per_file": 4,
                              "indexes": []}, **layout)
        cases.append((name, script))

    bool_queries = [["b", "b"], ["b <> false", "b <> false"], ["NOT b", "NOT b"]]
    for kind in ("btree", "bitmap"):
        # Merging an index's deltas keeps none of the entries of rows that changed: rows an
        # update rewrote under stable row ids, columns a merge of some columns rewrote in place.
        case(f"update under stable row ids, then the {kind} index merged",
             {"stable_row_ids": True, "indexes": [["b", kind, "{}"]]},
             [{"kind": "update", "filter": "b IS NULL", "lite": "b IS NULL",
               "set": [["b", "true"]], "queries": bool_queries},
              {"kind": "optimize_indices", "queries": bool_queries}])
        case(f"merge of some columns, then the {kind} index merged",
             {"indexes": [["b", kind, "{}"]]},
             [{"kind": "merge", "on": ["uid"], "rows": {"rid": [100, 101], "uid": [1, 3],
                                                        "b": [True, False]},
               "matched": "update_all", "not_matched": "do_nothing", "by_source": "keep",
               "queries": bool_queries},
              {"kind": "optimize_indices", "queries": bool_queries},
              {"kind": "delete", "filter": "b", "lite": "b", "queries": bool_queries}])
    list_queries = bool_queries + [["array_has_any(l, ['b'])",
                                    "(CASE WHEN l IS NULL THEN NULL ELSE (SELECT count(*) FROM "
                                    "json_each(l) WHERE value IN ('b')) > 0 END)"]]
    # An update moves a row out of the indexed fragment, a compaction that leaves the index
    # remap to the fragment-reuse entry joins both fragments, and the index is brought up to
    # date, then again after a merge of some columns and a delete of the rows it did not match:
    # the entries the index holds at pre-compaction addresses must be judged by where their rows
    # moved.
    two = {"rid": [8, 10], "uid": [None, -8], "k": [-4, 0], "a": [-19, None], "f": [None, 6.0],
           "s": ["%", None], "b": [False, True], "l": [["b", "B"], []]}
    for kind in ("btree", "bitmap", "labellist"):
        column = "l" if kind == "labellist" else "b"
        case(f"merge after a deferred-remap compaction beside a {kind} index",
             {"max_rows_per_file": 5, "indexes": [[column, kind, "{}"]]},
             [{"kind": "update", "filter": "s IS NOT NULL", "lite": "s IS NOT NULL",
               "set": [["uid", "uid + 1"]], "queries": []},
              {"kind": "compact", "target_rows": 4, "max_rows_per_group": 1024,
               "deletion_ratio": 0.0, "defer_remap": True, "queries": []},
              {"kind": "optimize_indices", "queries": list_queries},
              {"kind": "merge", "on": ["a"], "rows": {"rid": [1005, 1006], "k": [-2, -5],
                                                      "a": [-19, -19], "b": [True, False],
                                                      "l": [["b", "B"], ["B"]]},
               "matched": "update_all", "not_matched": "insert", "by_source": "keep",
               "dedupe": "first_seen", "queries": []},
              {"kind": "delete", "filter": "a IS NULL OR a <> -19",
               "lite": "a IS NULL OR a <> -19", "queries": []},
              {"kind": "optimize_indices", "queries": list_queries}], rows=two)
    for kind in ("zonemap", "bloomfilter"):
        # Compaction under stable row ids: an index that finds rows by fragment and offset
        # must not claim the compacted fragments.
        case(f"compaction under stable row ids beside a {kind} index",
             {"stable_row_ids": True, "max_rows_per_file": 2,
              "indexes": [["uid", kind, INDEX_PARAMS[kind]]]},
             [{"kind": "compact", "queries": queries},
              {"kind": "delete", "filter": "uid = 3", "lite": "uid = 3", "queries": queries}])
        # The same index as a merge key and a delete's filter after the compaction: the
        # compacted rows must be found through it.
        case(f"merge and delete through a {kind} key index after compaction under stable row ids",
             {"stable_row_ids": True, "max_rows_per_file": 2,
              "indexes": [["uid", kind, INDEX_PARAMS[kind]]]},
             [{"kind": "compact", "queries": queries},
              {"kind": "merge", "on": ["uid"], "rows": {"rid": [100, 101], "uid": [1, 9],
                                                        "a": [60, 61]},
               "matched": "update_all", "not_matched": "insert", "by_source": "keep",
               "queries": queries},
              {"kind": "delete", "filter": "uid = 3", "lite": "uid = 3", "queries": queries}])
    # An index named like another column answers from its own column's values through every
    # path that rebuilds or moves it: the merge of appended rows, a compaction's remap at once
    # and deferred, each with the names of the two columns swapped by renames before.
    named_queries = [["k = 7", "k = 7"], ["k = 6", "k = 6"], ["k > 2", "k > 2"],
                     ["k < 9", "k < 9"], ["k IS NULL", "k IS NULL"]]
    grow = {"kind": "append", "rows": {"rid": [50, 51, 52], "uid": [9, 9, 9], "k": [7, 8, 9],
                                       "a": [60, 6, 70]}, "queries": named_queries}
    paths = {
        "merge of deltas": [grow, {"kind": "optimize_indices", "queries": named_queries}],
        "compaction": [grow, {"kind": "compact", "target_rows": 1 << 20, "deletion_ratio": 0.0,
                              "queries": named_queries}],
        "deferred remap": [grow, {"kind": "compact", "target_rows": 1 << 20,
                                  "deletion_ratio": 0.0, "defer_remap": True, "queries": []},
                           {"kind": "optimize_indices", "queries": named_queries}],
    }
    for kind in ("btree", "bitmap", "zonemap", "bloomfilter"):
        build = {"kind": "create_index", "column": "k", "index": kind, "name": "a",
                 "params": INDEX_PARAMS.get(kind, "{}"), "queries": named_queries}
        for path, ops in paths.items():
            case(f"a {kind} index on k named a, then the {path}", {}, [build] + ops)
    case("an index whose name another column takes by a rename",
         {}, [{"kind": "create_index", "column": "k", "index": "btree", "name": "z",
               "queries": []},
              {"kind": "rename", "column": "a", "to": "z", "queries": named_queries},
              dict(grow, rows={"rid": [50, 51, 52], "k": [7, 8, 9], "z": [60, 6, 70]}),
              {"kind": "optimize_indices", "queries": named_queries}])
    # A JSON index whose documents hold no integer at its path holds their values as text: an
    # integer filter must still be answered, before and after integers arrive.
    docs = dict(table, d=[None, "{}", '{"b":1}', None, "{}", None])
    json_queries = [["json_get_int(d, 'a') = 2", "json_get_int(d, 'a') = 2"],
                    ["json_get_int(d, 'a') > 0", "json_get_int(d, 'a') > 0"],
                    ["json_get_int(d, 'a') IN (1, 2)", "json_get_int(d, 'a') IN (1, 2)"],
                    ["json_get_int(d, 'a') IS NULL", "json_get_int(d, 'a') IS NULL"]]
    for kind in ("btree", "bitmap"):
        case(f"a JSON index over {kind} of documents without the integer",
             {}, [{"kind": "create_index", "column": "d", "index": "json",
                   "params": '{"target_index_type": "%s", "path": "$.a"}' % kind,
                   "queries": json_queries},
                  {"kind": "append", "rows": {"rid": [50, 51], "d": ['{"a":2}', '{"a":5}']},
                   "queries": json_queries},
                  {"kind": "optimize_indices", "queries": json_queries}], rows=docs)
        cases[-1][1].base = NAMED_BASE
    # A name an index on another column holds is refused, and the table stays as it was.
    case("an index name taken on another column",
         {}, [{"kind": "create_index", "column": "k", "index": "btree", "default_name": True,
               "queries": named_queries},
              {"kind": "create_index", "column": "a", "index": "bitmap", "name": "k_idx",
               "queries": []},
              {"kind": "create_index", "column": "a", "index": "bitmap", "default_name": True,
               "queries": [["a = 6", "a = 6"]]},
              {"kind": "create_index", "column": "uid", "index": "btree", "name": "a_idx",
               "queries": []}])
    # A filter naming a column the table lacks is refused, also where simplification would fold
    # the reference away.
    for kind, folded in (("delete", "TRUE OR x10 IS NULL"),
                         ("update", "(FALSE AND a > 1) AND (x10 IS NOT NULL) OR NOT (FALSE AND a > 1)")):
        op = {"kind": kind, "filter": folded, "lite": folded, "queries": queries}
        if kind == "update":
            op["set"] = [["k", "7"]]
        case(f"{kind} whose folded filter names a missing column", {}, [op])
    case("merge whose folded update condition names a missing column",
         {}, [{"kind": "merge", "on": ["uid"], "rows": {"rid": [100], "uid": [3]},
               "matched": "update_if", "condition": "TRUE OR source.x10 IS NULL",
               "lite_condition": "TRUE OR src.x10 IS NULL", "not_matched": "do_nothing",
               "by_source": "keep", "queries": []}])
    # A column whose making the planner refuses (a float literal added to an integer column):
    # casting it afterwards must be refused by both, and nothing changes.
    case("cast of a column whose expression the planner refused",
         {}, [{"kind": "add_expr", "name": "x1", "expr": "(k + 10.75)", "lite": "(k + 10.75)",
               "want": "float64", "queries": queries},
              {"kind": "cast", "column": "x1", "type": "int32", "queries": queries}])
    # A live value past 32 bits: the cast to 32 bits is refused with the cast's text, and
    # nothing changes.
    case("cast to 32 bits of a column a live row holds past them",
         {}, [{"kind": "add_expr", "name": "x1", "expr": "a * 1000000000",
               "lite": "a * 1000000000", "want": "int64", "must_run": True, "queries": queries},
              {"kind": "cast", "column": "x1", "type": "int32", "queries": queries}])
    # Repeated source keys: under "fail" only rows that would change the table count; under
    # "first_seen" only each key's first row acts, its condition deciding.
    case("repeated keys whose update condition holds for none",
         {}, [{"kind": "merge", "on": ["k"], "rows": {"rid": [100, 101], "k": [2, 2]},
               "matched": "update_if", "condition": "source.rid < 0",
               "lite_condition": "src.rid < 0", "not_matched": "do_nothing",
               "by_source": "keep", "dedupe": "fail", "queries": []}])
    case("repeated keys under first-seen, the first row's condition false",
         {}, [{"kind": "merge", "on": ["uid"], "rows": {"rid": [100, 101], "uid": [4, 4],
                                                        "a": [None, 1]},
               "matched": "update_if", "condition": "source.a > 0",
               "lite_condition": "src.a > 0", "not_matched": "insert", "by_source": "keep",
               "dedupe": "first_seen", "queries": []}])
    # The same with every column in the source.
    full = {c: [None, None] for c, _ in BASE}
    full.update({"rid": [100, 101], "uid": [4, 4], "a": [None, 1]})
    case("repeated keys under first-seen, whole rows, the first row's condition false",
         {}, [{"kind": "merge", "on": ["uid"], "rows": full,
               "matched": "update_if", "condition": "source.a > 0",
               "lite_condition": "src.a > 0", "not_matched": "insert", "by_source": "keep",
               "dedupe": "first_seen", "queries": []}])
    # A restored version whose fragment keeps rows apart from each other (over 2,048 runs of at
    # most 4,096 rows): compaction and the database layer's optimize must carry the rows' addresses
    # over, and each restore around them makes one version.
    n = 6000
    apart = {"rid": list(range(n)), "uid": list(range(n)),
             "k": [None if i % 11 == 0 else i % 4 for i in range(n)],
             "a": [i % 41 - 20 for i in range(n)], "f": [(i % 81 - 40) / 4.0 for i in range(n)],
             "s": ["ab"[i % 2] * (i % 3) for i in range(n)], "b": [i % 3 == 0 for i in range(n)],
             "l": [None] * n}
    apart_queries = [["k = 1", "k = 1"], ["rid >= 5000 AND b", "rid >= 5000 AND b"]]
    case("compaction and optimize of a restored version with rows kept apart",
         {"max_rows_per_file": 8192},
         [{"kind": "delete", "filter": "rid % 2 = 1 AND rid % 200 <> 1",
           "lite": "rid % 2 = 1 AND rid % 200 <> 1", "queries": apart_queries},
          {"kind": "delete", "filter": "rid < 4000", "lite": "rid < 4000", "queries": []},
          {"kind": "restore", "step": 0, "queries": apart_queries},
          {"kind": "compact", "target_rows": 64, "max_rows_per_group": 1024,
           "deletion_ratio": 0.1, "defer_remap": False, "queries": apart_queries},
          {"kind": "restore", "step": 1, "queries": apart_queries},
          {"kind": "restore", "step": 0, "queries": []},
          {"kind": "optimize_all", "queries": apart_queries}], rows=apart)
    # Texts large enough that the writer's buffers reach the file, so that a byte limit of one
    # closes files between the batches of a write and of a compaction.
    big = {c: [None] * 12 for c, _ in BASE}
    big.update({"rid": list(range(12)), "uid": list(range(12)),
                "s": [chr(97 + i % 3) * 600000 + str(i) for i in range(12)]})
    big_queries = [["uid >= 5", "uid >= 5"], ["s > 'b'", "s > 'b'"], ["s IS NULL", "s IS NULL"]]
    case("a byte limit of one under large texts",
         {"max_rows_per_file": 1024, "max_bytes_per_file": 1, "batch_rows": 1,
          "indexes": [["uid", "btree", '{"zone_size": 2}']]},
         [{"kind": "append", "rows": {"rid": [50, 51, 52], "uid": [50, 51, 52],
                                      "s": ["c" * 900000, "d", None]},
           "max_bytes_per_file": 1, "batch_rows": 1, "queries": big_queries},
          {"kind": "delete", "filter": "uid % 3 = 0", "lite": "uid % 3 = 0",
           "queries": big_queries},
          {"kind": "compact", "target_rows": 1 << 20, "max_rows_per_group": 1024,
           "deletion_ratio": 0.0, "max_bytes_per_file": 1, "batch_size": 1,
           "max_concurrent_tasks": 1, "queries": big_queries},
          {"kind": "optimize_indices", "queries": big_queries}], rows=big)
    # A tagged version outlives a cleanup that removes the versions around it; with
    # error_if_tagged the cleanup is refused and removes nothing.
    case("a tagged version through cleanups",
         {}, [{"kind": "delete", "filter": "uid = 1", "lite": "uid = 1", "queries": queries},
              {"kind": "tag", "step": 0, "name": "kept", "queries": []},
              {"kind": "update", "filter": "k = 2", "lite": "k = 2", "set": [["a", "0"]],
               "queries": queries},
              {"kind": "cleanup", "older_than_seconds": 0, "error_if_tagged": True,
               "queries": []},
              {"kind": "checkout", "step": -1, "queries": queries},
              {"kind": "cleanup", "older_than_seconds": 0, "error_if_tagged": False,
               "delete_unverified": True, "queries": queries},
              {"kind": "checkout", "step": 0, "queries": queries},
              {"kind": "checkout", "step": -1, "queries": []},
              {"kind": "restore", "step": 0, "queries": queries},
              {"kind": "cleanup", "cutoff_step": 8, "error_if_tagged": True, "queries": []}])
    # Tags of main named "main", at the call and in the tag file, hold their versions as a
    # tag naming no branch does: a strict cleanup is refused, a lenient one keeps them.
    case("tags naming the branch main through cleanups",
         {}, [{"kind": "delete", "filter": "uid = 1", "lite": "uid = 1", "queries": queries},
              {"kind": "tag", "step": -1, "name": "called", "main_as": "name", "queries": []},
              {"kind": "tag", "step": 0, "name": "stored", "main_as": "file", "queries": []},
              {"kind": "update", "filter": "k = 2", "lite": "k = 2", "set": [["a", "0"]],
               "queries": queries},
              {"kind": "cleanup", "older_than_seconds": 0, "error_if_tagged": True,
               "delete_unverified": True, "queries": []},
              {"kind": "cleanup", "older_than_seconds": 0, "error_if_tagged": False,
               "delete_unverified": True, "queries": queries},
              {"kind": "checkout", "step": -1, "queries": queries},
              {"kind": "checkout", "step": 0, "queries": queries}])
    # Cleanups that must leave every version: an automatic one of versions older than an hour
    # after each commit, an explicit one of the same age, and one up to the first version.
    case("cleanups of versions newer than their cutoff",
         {"auto_cleanup": {"interval": 1, "older_than_seconds": 3600}},
         [{"kind": "delete", "filter": "uid = 1", "lite": "uid = 1", "queries": []},
          {"kind": "append", "rows": {"rid": [50], "uid": [9]}, "queries": []},
          {"kind": "cleanup", "older_than_seconds": 3600, "delete_unverified": True,
           "queries": []},
          {"kind": "cleanup", "cutoff_step": -1, "delete_unverified": True, "queries": []},
          {"kind": "checkout", "step": -1, "queries": queries},
          {"kind": "checkout", "step": 0, "queries": queries}])
    # The automatic cleanup as the table's configuration sets it: the last versions it retains
    # (counted with the new one) stay, and with an age it cannot read it removes nothing.
    one = lambda rid: {"kind": "append", "rows": {"rid": [rid], "uid": [9]}, "queries": []}
    case("automatic cleanups as the configuration sets them",
         {"auto_cleanup": None},
         [{"kind": "config", "set": {"torvo.auto_cleanup.interval": "1",
                                     "torvo.auto_cleanup.older_than": "0",
                                     "torvo.auto_cleanup.retain_versions": "3"}, "queries": []},
          one(50), one(51), one(52),
          {"kind": "checkout", "step": 1, "queries": queries},
          {"kind": "checkout", "step": 2, "queries": queries},
          {"kind": "config", "set": {"torvo.auto_cleanup.older_than": "-1s"}, "queries": []},
          one(53), one(54),
          {"kind": "checkout", "step": 1, "queries": queries},
          {"kind": "config", "set": {"torvo.auto_cleanup.older_than": None,
                                     "torvo.auto_cleanup.retain_versions": "2"},
           "queries": queries},
          {"kind": "checkout", "step": 9, "queries": queries}])
    # An index built without training holds no rows: every answer comes from the rows it does
    # not cover until merges of deltas fill it.
    for kind in ("btree", "bitmap", "zonemap", "bloomfilter"):
        case(f"an untrained {kind} index, filled by merges",
             {"max_rows_per_file": 2},
             [{"kind": "create_index", "column": "uid", "index": kind, "train": False,
               "params": INDEX_PARAMS.get(kind, "{}"), "queries": queries},
              {"kind": "append", "rows": {"rid": [50, 51], "uid": [3, 7]}, "queries": queries},
              {"kind": "optimize_indices", "merge_count": 1, "queries": queries},
              {"kind": "merge", "on": ["uid"], "rows": {"rid": [60, 61], "uid": [3, 8]},
               "matched": "update_all", "not_matched": "insert", "by_source": "keep",
               "use_index": True, "queries": queries},
              {"kind": "optimize_indices", "merge_all": True, "queries": queries}])
    return cases


def run_seed(driver, seed, steps, do_shrink=True, concurrent_share=0.0, names=False,
             version=None, deleted_values=False):
    """The seed's failure (None when it agrees), and the classes of its concurrent steps."""
    global NULLS
    NULLS = layout_holds_nulls(version)
    script = Script(seed, steps, concurrent_share, names, version, deleted_values)
    rounds = {}
    try:
        failure = check(driver, script, rounds)
    except Exception as e:  # the harness's own fault: reported with the seed
        return {"seed": seed, "failure": ["harness", repr(e)], "shrunk": repr(e),
                "script": describe(script), "steps": len(script.ops)}, rounds
    if failure is None:
        return None, rounds
    if len(failure) > 2 and failure[2][1]:
        # A concurrent step: shrunk as the staged replay of its race when that fails too.
        step, replay = failure[2]
        again = copy.copy(script)
        again.ops = script.ops[:step] + [replay] + script.ops[step + 1:]
        failure = failure[:2]
        repeated = check(driver, again)
        if repeated:
            script, failure = again, repeated[:2]
    failure = failure[:2]
    small = shrink(driver, script, failure) if do_shrink else script
    final = check(driver, small) or failure if small is not script else failure
    return {"seed": seed, "failure": list(failure), "shrunk": final[1],
            "script": describe(small), "steps": len(small.ops)}, rounds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("driver")
    parser.add_argument("--seeds", type=int, default=100)
    parser.add_argument("--start", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--steps", default="10-40")
    parser.add_argument("--no-shrink", action="store_true")
    parser.add_argument("--concurrent", type=float, default=0.0,
                        help="the share of steps run as concurrent deletes, updates and merges")
    parser.add_argument("--index-names", action="store_true",
                        help="indexes under random names, of every scalar kind, through builds, "
                             "merges of deltas, compactions and restores")
    parser.add_argument("--version",
                        help="the data-file version of every table (legacy, 2.0, 2.1, ...); by "
                             "default each seed draws 2.0 or 2.1")
    parser.add_argument("--deleted-values", action="store_true",
                        help="rows given values that fail a cast or overflow and deleted at "
                             "once, then columns computed over them or retyped")
    parser.add_argument("--replay", help="a script as a failure printed it, checked again")
    args = parser.parse_args()
    # The environment overrides the command line, so a registered run can be made longer.
    args.seeds = int(os.environ.get("TORVO_MUTATE_SEQ_SEEDS", args.seeds))
    args.start = int(os.environ.get("TORVO_MUTATE_SEQ_START", args.start))
    if args.replay:
        with open(args.replay) as fh:
            failure = check(args.driver, Script.from_request(json.load(fh)))
        print(failure or "agrees with SQLite")
        return 1 if failure else 0
    lo, hi = (int(x) for x in args.steps.split("-"))
    failures = 0
    # The small scripts run with the plain seeds; --deleted-values runs only its own.
    cases = [] if args.deleted_values else fixed_cases()
    if args.version:
        # The cases hold nulls, and each chose its layout for what it shows: under another
        # version only the seeds run.
        if not layout_holds_nulls(args.version) and not args.deleted_values:
            cases = null_free_cases(args.version)
        for _, script in cases:
            script.layout["version"] = args.version
    for name, script in cases:
        failure = check(args.driver, script)
        if failure:
            failures += 1
            print(json.dumps({"case": name, "failure": list(failure)}), flush=True)
    with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
        futures = {pool.submit(run_seed, args.driver, s, (lo, hi), not args.no_shrink,
                               args.concurrent, args.index_names, args.version,
                               args.deleted_values): s
                   for s in range(args.start, args.start + args.seeds)}
        rounds = {}
        for fut in concurrent.futures.as_completed(futures):
            out, seed_rounds = fut.result()
            for key, n in seed_rounds.items():
                rounds[key] = rounds.get(key, 0) + n
            if out:
                failures += 1
                print(json.dumps(out), flush=True)
    if rounds:
        print("concurrent steps: " + ", ".join(f"{k} {n}" for k, n in sorted(rounds.items())))
    print(f"{args.seeds + len(cases) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
