"""The model of a concurrent step of random_sequences.py: deletes, updates and merges started
together on one version, each committing or failing.

A round is judged by what the driver reports of each op: the version each attempt read and the
version it committed (or its error). The rounds are counted three ways:
- "serial": some order of the committed ops, each run on the table the ones before it left, gives
  the table and every count the ops reported;
- "si": no serial order does, but snapshot isolation explains it: in commit order, each committed
  op's changes are those SQLite makes on a copy of the version it read (its counts among them),
  applied to the table the earlier commits left; no row is changed (updated or deleted) by two
  committed ops of which neither read the other's version, nor is one key inserted by two such
  merges whose keys are the table's primary key (the later one must conflict, and a retry then
  finds the key); every version the round made equals the table after the commits up to it;
- "neither": a fault.
A failed op must have failed on a conflict, or be one SQLite's model refuses on the version it
read; whatever fails leaves nothing behind.
"""

import copy
import itertools
import sqlite3

CONFLICTS = ("Too many concurrent writers.", "Retryable commit conflict",
             "Incompatible transaction:", "Commit conflict for version")
# Rows inserted into the replayed table get ids from here on, so a deleted row's id never
# names a later row.
FRESH_IDS = 1 << 40


def clone(model, model_cls):
    """A copy of `model` that keeps SQLite's rowids, the rows' identities."""
    out = model_cls.__new__(model_cls)
    out.db = sqlite3.connect(":memory:")
    model.db.commit()  # a backup waits for the source's open transaction without end
    model.db.backup(out.db)
    out.db.execute("PRAGMA case_sensitive_like = ON")
    out.cols = copy.deepcopy(model.cols)
    # What the model knows beside the rows (the columns' identities and the indexes), copied.
    for name, v in vars(model).items():
        if name not in ("db", "cols"):
            setattr(out, name, copy.deepcopy(v))
    return out


def apply(model, op):
    """The op's outcome on `model`; "refuse" also where SQLite cannot run it (a column an earlier
    refused step would have made)."""
    try:
        return model.apply(op)
    except sqlite3.Error:
        return "refuse"


def logged_apply(model, op):
    """Runs `op` on `model`, logging the rows it touches: (outcome, updated rowids, deleted
    rowids, rows inserted)."""
    db = model.db
    db.execute("CREATE TEMP TABLE log_ (what, id)")
    db.execute("CREATE TEMP TRIGGER log_u AFTER UPDATE ON main.tbl BEGIN "
               "INSERT INTO log_ VALUES ('u', old.rowid); END")
    db.execute("CREATE TEMP TRIGGER log_d AFTER DELETE ON main.tbl BEGIN "
               "INSERT INTO log_ VALUES ('d', old.rowid); END")
    db.execute("CREATE TEMP TRIGGER log_i AFTER INSERT ON main.tbl BEGIN "
               "INSERT INTO log_ VALUES ('i', new.rowid); END")
    before = {i for (i,) in db.execute("SELECT rowid FROM tbl")}
    outcome = apply(model, op)
    log = list(db.execute("SELECT what, id FROM log_ ORDER BY rowid"))
    for t in ("log_u", "log_d", "log_i"):
        db.execute(f"DROP TRIGGER {t}")
    db.execute("DROP TABLE log_")
    # A rowid a deleted row held may be taken again by an inserted row: the log's order tells
    # the rows of the version apart from the new ones.
    inserted, updated, deleted = set(), set(), set()
    for what, i in log:
        if what == "i":
            inserted.add(i)
        elif i in inserted:
            if what == "d":
                inserted.discard(i)
        elif what == "u" and i in before:
            updated.add(i)
        elif what == "d" and i in before:
            deleted.add(i)
    updated -= deleted
    names = ", ".join(model.cols.names())
    values = {r[0]: r[1:] for r in db.execute(f"SELECT rowid, {names} FROM tbl")}
    return (outcome, {i: values[i] for i in updated if i in values}, deleted,
            [values[i] for i in sorted(inserted) if i in values])


def counts_differ(outcome, got):
    for key in ("count", "inserted", "updated", "deleted", "inserted_keys"):
        if key in (outcome or {}) and got.get(key) != outcome[key]:
            return f"{key} {got.get(key)} where SQLite has {outcome[key]}"
    return None


def serial_order(base, ops, results, final_rows, model_cls, rows_of):
    """An order of the committed ops (indexes) that explains the round run one after another,
    or None."""
    committed = [i for i, r in enumerate(results) if r.get("committed") is not None]
    for order in itertools.permutations(committed):
        m = clone(base, model_cls)
        ok = True
        for i in order:
            outcome = apply(m, ops[i])
            if outcome == "refuse" or counts_differ(outcome, results[i]):
                ok = False
                break
        if ok and rows_of(m) == final_rows:
            return list(order)
    return None


def snapshot_replay(base, base_version, ops, results, model_cls, rows_of, engine_rows_at):
    """Replays the committed ops as snapshot isolation has them; the final model, or the first
    way the round leaves that model: (kind, text)."""
    committed = sorted((r["committed"], i) for i, r in enumerate(results)
                       if r.get("committed") is not None)
    versions = [c for c, _ in committed]
    if versions != list(range(base_version + 1, base_version + 1 + len(committed))):
        return ("versions", f"committed versions {versions} after version {base_version}")
    states = {base_version: clone(base, model_cls)}
    running = clone(base, model_cls)
    names = running.cols.names()
    next_id = max(FRESH_IDS, running.db.execute("SELECT max(rowid) FROM tbl").fetchone()[0] or 0) + 1
    done = []  # (commit version, read version, op index, touched rowids, primary keys inserted)
    # The primary keys a merge on them inserts (None for other ops), where the model tells them.
    keys_of = getattr(base, "primary_keys_inserted", lambda op, rows: None)
    for c, i in committed:
        read = results[i]["read"][-1]
        if read not in states or read >= c:
            return ("read", f"op {i} committed at {c} after reading version {read}")
        outcome, updated, deleted, inserted = logged_apply(clone(states[read], model_cls), ops[i])
        if outcome == "refuse":
            return ("not refused", f"op {i} ({ops[i]['kind']}) committed where SQLite refuses it "
                                   f"on version {read}")
        differ = counts_differ(outcome, results[i])
        if differ:
            return ("counts", f"op {i} ({ops[i]['kind']}) on version {read}: {differ}")
        touched = set(updated) | deleted
        keys = keys_of(ops[i], inserted)
        for c2, read2, i2, touched2, keys2 in done:
            both = touched & touched2
            if read < c2 and both:
                return ("one row changed twice",
                        f"ops {i2} and {i} ({ops[i2]['kind']}, {ops[i]['kind']}) both changed "
                        f"{len(both)} rows, {i} reading version {read} before {i2} committed "
                        f"version {c2}")
            if read < c2 and keys and keys2 and keys & keys2:
                return ("one key inserted twice",
                        f"merges {i2} and {i} both inserted the primary keys "
                        f"{sorted(keys & keys2)[:4]}, {i} reading version {read} before {i2} "
                        f"committed version {c2}")
        for rowid, row in updated.items():
            running.db.execute(f"UPDATE tbl SET {', '.join(f'{n} = ?' for n in names)} "
                               f"WHERE rowid = ?", list(row) + [rowid])
        for rowid in deleted:
            running.db.execute("DELETE FROM tbl WHERE rowid = ?", [rowid])
        for row in inserted:
            running.db.execute(f"INSERT INTO tbl (rowid, {', '.join(names)}) VALUES "
                               f"({', '.join('?' for _ in range(len(names) + 1))})",
                               [next_id] + list(row))
            next_id += 1
        done.append((c, read, i, touched, keys))
        states[c] = clone(running, model_cls)
        at = engine_rows_at(c)
        if at is not None and at != rows_of(running):
            want = rows_of(running)
            return ("rows", f"version {c} (op {i} committed) differs from its replay: missing "
                            f"{[r for r in want if r not in at][:4]}, extra "
                            f"{[r for r in at if r not in want][:4]}")
    return running


def judge_round(base, base_version, step, got, model_cls, rows_of, engine_rows, engine_rows_at,
                refused_ok):
    """(class, model after the round or None, failure (kind, text) or None); class is
    "serial", "si" or "neither"."""
    ops, results = step["ops"], got.get("ops")
    if not isinstance(results, list) or len(results) != len(ops):
        return "neither", None, ("driver", f"the driver reported {results!r}")
    for i, r in enumerate(results):
        if r.get("committed") is None:
            error = r.get("error", "")
            if any(error.startswith(p) for p in CONFLICTS):
                continue
            read = r["read"][-1] if r.get("read") else base_version
            if not refused_ok(ops[i], error) and read == base_version \
                    and apply(clone(base, model_cls), ops[i]) != "refuse":
                return "neither", None, ("refused", f"op {i} ({ops[i]['kind']}) failed: {error}")
    order = serial_order(base, ops, results, engine_rows, model_cls, rows_of)
    replay = snapshot_replay(base, base_version, ops, results, model_cls, rows_of, engine_rows_at)
    if isinstance(replay, tuple) or rows_of(replay) != engine_rows:
        if order is not None:
            return "serial", replay_serial(base, ops, order, model_cls), None
        return "neither", None, (replay if isinstance(replay, tuple)
                                 else ("rows", "the table after the round differs from the replay"))
    return ("serial" if order is not None else "si"), replay, None


def replay_serial(base, ops, order, model_cls):
    m = clone(base, model_cls)
    for i in order:
        apply(m, ops[i])
    return m
