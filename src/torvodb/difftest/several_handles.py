#!/usr/bin/env python3
"""Several handles on one table, in threads of one process or in processes of their own, write,
compact, prune old versions and check out at random; every write reported as committed must be
in the latest version, once, and nothing else.

Each seed makes a table (with or without stable row ids, manifests named either way), gives 2-4
handles a random script each (appends, deletes, updates and merge inserts, compactions, prunes of
versions older than 0 s or than a week, checkouts of the latest version, a column dropped and
added again ahead of the tag column, across which an update planned before it runs again) and
runs them together with torvo_handles_driver. Every row written has an id nobody wrote before
and the tag of the step that wrote it. The judge replays the committed steps in the order of the versions they
report, each on what the version it read holds (snapshot isolation: a delete, update or merge
changes the rows it read, and rows other writers added meanwhile are left alone) and checks:
- no two steps report the same version;
- what each delete, update and merge read is what the model holds at that version;
- no committed step changed a row that a step committed after its read version had changed;
- the latest version, as a new handle opens it and as every handle sees it after
  checkout_latest, holds exactly the model's rows: every committed write once, no refused one;
  with stable row ids, no row id twice;
- every version the new handle lists reads whole (with --delete-unverified the prunes also take
  unreferenced files however recent, which are a write's in flight until its commit: a commit
  must then be refused rather than name a file that is gone). With --delete-unverified the
  scripts also build indexes (a B-tree, a bitmap, a full-text index) and take new rows into
  them, beside compactions that remap them: every index of the latest version lists its files,
  all there, and its filter finds what a read without indexes finds; no index of the latest
  version or of one an index build made names a field the table lacks.
With --file-object-store every handle reaches the table's directory through the object-store
client ("file-object-store://"), whose commits and prunes take the same version lock.

usage: several_handles.py DRIVER [--seeds N] [--start S] [--jobs J] [--steps K] [--no-prune]
                           [--exclusive-prunes] [--namespace] [--delete-unverified]
                           [--file-object-store] [--verbose]
"""

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

WRITES = ("append", "delete", "update", "merge")


def config_of(seed):
    """The table's settings and the run's shape: every combination of naming scheme and stable
    row ids comes round every 4 seeds, handles in processes every third group of 4."""
    return {"v2_paths": seed % 2 == 0, "stable_row_ids": (seed // 2) % 2 == 1,
            "processes": (seed // 4) % 3 == 2}


def make_scripts(rng, steps, prune=True, unverified=False):
    ids = iter(range(1, 1 << 40))
    init = [next(ids) for _ in range(rng.randint(4, 24))]
    scripts = []
    kinds = (["append"] * 6 + ["delete"] * 2 + ["update"] * 2 + ["merge"] * 2 +
             ["compact"] * 2 + ["checkout"] * 3 + ["recolumn"] +
             (["prune0"] * 2 + ["prune"] if prune else []) +
             (["prune0u"] * 2 + ["index"] * 2 + ["optimize_index"] if prune and unverified
              else []))
    for h in range(rng.randint(2, 4)):
        script = []
        for i in range(rng.randint(steps // 2, steps)):
            kind = rng.choice(kinds)
            tag = f"h{h}s{i}"
            op = {"kind": kind}
            if kind == "append":
                op.update(rids=[next(ids) for _ in range(rng.randint(1, 6))], tag=tag)
            elif kind in ("delete", "update", "merge"):
                m = rng.randint(2, 9)
                op.update(m=m, r=rng.randrange(m), tag=tag, retries=rng.choice([0, 0, 1, 3]))
                if kind == "merge":
                    op["fresh"] = [next(ids) for _ in range(rng.randint(0, 3))]
            elif kind == "compact":
                op["target_rows"] = rng.choice([8, 16, 64])
            elif kind == "prune0":
                op = {"kind": "prune", "older_than_s": 0}
            elif kind == "prune0u":
                op = {"kind": "prune", "older_than_s": 0, "delete_unverified": True}
            elif kind == "index":
                op.update(index=rng.choice(["btree", "bitmap", "inverted", "pad"]),
                          pause_us=rng.randint(0, 20000))
            if rng.random() < 0.5:
                op["sleep_us"] = rng.randint(0, 4000)
            script.append(op)
        scripts.append(script)
    return init, scripts


def run_driver(driver, spec, directory, name):
    path = os.path.join(directory, name + ".json")
    with open(path, "w") as f:
        json.dump(spec, f)
    return subprocess.Popen([driver, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def lines_of(out):
    return [json.loads(line) for line in out.splitlines() if line.strip()]


def run_seed(driver, seed, steps, prune, exclusive_prunes=False, namespace=False,
             unverified=False, object_store=False):
    """Runs one seed; (config, lines of every driver, problems with running them)."""
    rng = random.Random(seed)
    config = config_of(seed)
    init, scripts = make_scripts(rng, steps, prune, unverified)
    work = tempfile.mkdtemp(prefix="handles-")
    # Under a directory namespace the table "t" lies at "t.torvo" and every handle commits
    # through the namespace.
    uri = os.path.join(work, "t.torvo" if namespace else "t")
    if object_store:
        uri = "file-object-store://" + uri
    opening = {"namespace": work} if namespace else {}
    try:
        create = {"uri": uri, "create": {"rids": init, "tag": "init",
                                         "stable_row_ids": config["stable_row_ids"],
                                         "v2_paths": config["v2_paths"]}}
        p = run_driver(driver, create, work, "create")
        out, err = p.communicate(timeout=120)
        if p.returncode != 0:
            return config, init, [], [f"creating the table failed: {err.strip()}"]
        lines = lines_of(out)
        problems = []
        if not config["processes"]:
            p = run_driver(driver, {"uri": uri, "handles": scripts, "fresh": True,
                                    "exclusive_prunes": exclusive_prunes, **opening}, work, "run")
            out, err = p.communicate(timeout=300)
            if p.returncode != 0:
                problems.append(f"driver exited with {p.returncode}: {err.strip()[-2000:]}")
            return config, init, lines + lines_of(out), problems
        # A process per handle; each waits for a line on its input once its script ran, so
        # that every handle's last look comes after every write.
        procs = [run_driver(driver, {"uri": uri, "handles": [s], "first_handle": h,
                                     "wait_stdin": True, "exclusive_prunes": exclusive_prunes,
                                     **opening},
                            work, f"h{h}")
                 for h, s in enumerate(scripts)]
        outputs = []
        for p in procs:
            got = []
            for line in p.stdout:
                got.append(line)
                if '"done"' in line:
                    break
            outputs.append(got)
        for p, got in zip(procs, outputs):
            out, err = p.communicate("\n", timeout=300)
            lines += lines_of("".join(got) + out)
            if p.returncode != 0:
                problems.append(f"driver exited with {p.returncode}: {err.strip()[-2000:]}")
        p = run_driver(driver, {"uri": uri, "fresh": True, **opening}, work, "fresh")
        out, err = p.communicate(timeout=120)
        if p.returncode != 0:
            problems.append(f"fresh open exited with {p.returncode}: {err.strip()}")
        return config, init, lines + lines_of(out), problems
    finally:
        shutil.rmtree(work, ignore_errors=True)


def rows_text(rows):
    return ", ".join(f"{rid}:{w}" for rid, w in sorted(rows.items())[:12]) + (
        " ..." if len(rows) > 12 else "")


def differences(what, got_rows, want):
    got = {row[0]: row[1] for row in got_rows}
    problems = []
    if len(got) != len(got_rows):
        problems.append(f"{what}: a row id stands twice")
    missing = {r: w for r, w in want.items() if r not in got}
    extra = {r: w for r, w in got.items() if r not in want}
    changed = {r: (got[r], w) for r, w in want.items() if r in got and got[r] != w}
    if missing:
        problems.append(f"{what}: {len(missing)} rows missing ({rows_text(missing)})")
    if extra:
        problems.append(f"{what}: {len(extra)} rows no committed write left "
                        f"({rows_text(extra)})")
    if changed:
        problems.append(f"{what}: {len(changed)} rows with another writer's tag "
                        f"(got:want {rows_text(changed)})")
    return problems


def judge(init, lines):
    """Problems found in one run's lines, and counts of what it did."""
    problems = []
    created = next(line["created"] for line in lines if "created" in line)
    states = {created: {rid: "init" for rid in init}}
    attempts = [line for line in lines if "kind" in line]
    committed = {}
    # Steps whose version another step reports too: the model builds on the first.
    shadowed = set()
    for a in attempts:
        v = a.get("committed")
        if v is None:
            continue
        if v in committed:
            b = committed[v]
            problems.append(f"version {v} reported by two commits: h{b['h']} step {b['i']} "
                            f"({b['kind']}) and h{a['h']} step {a['i']} ({a['kind']})")
            shadowed.add((a["h"], a["i"]))
            continue
        committed[v] = a
    changed_at = {}
    latest_known = created

    def state_at(version):
        # A version no step reports is taken to change no row (a compaction reserves fragment
        # ids with a version of its own); the looks at the latest version catch one that did.
        below = [v for v in states if v <= version]
        return states[max(below)] if below else None

    for v in sorted(committed):
        a = committed[v]
        state = dict(states[latest_known])
        read = state_at(a["read"])
        targets = set()
        if a["kind"] in ("delete", "update", "merge"):
            if read is None:
                problems.append(f"h{a['h']} step {a['i']} read version {a['read']}, "
                                "which no reported commit made")
            else:
                seen = {row[0]: row[1] for row in a["rows"]}
                if seen != read:
                    problems += differences(
                        f"h{a['h']} step {a['i']} reading version {a['read']}", a["rows"], read)
                targets = {rid for rid in read if rid % a["m"] == a["r"]}
            for w in range(a["read"] + 1, v):
                lost = targets & changed_at.get(w, set())
                if lost:
                    b = committed[w]
                    problems.append(
                        f"h{a['h']} step {a['i']} ({a['kind']}, read {a['read']}, committed "
                        f"{v}) changed rows h{b['h']} step {b['i']} ({b['kind']}) changed at "
                        f"version {w} after that read: {sorted(lost)[:8]}")
            changed_at[v] = targets
        tag = f"h{a['h']}s{a['i']}"
        if a["kind"] == "delete":
            for rid in targets:
                state.pop(rid, None)
        elif a["kind"] in ("update", "merge"):
            for rid in targets:
                if rid in state:
                    state[rid] = tag
        if a["kind"] == "append":
            for rid in a["rids"]:
                state[rid] = tag
        if a["kind"] == "merge":
            for rid in a["fresh_rids"]:
                state[rid] = tag
        states[v] = state
        latest_known = v
    want = states[latest_known]
    looks = [(f"the latest version as handle {line['h']} sees it", line) for line in lines
             if "final" in line]
    looks += [("the latest version as a new handle opens it", line) for line in lines
              if "fresh" in line]
    if not any("fresh" in line for line in lines):
        problems.append("no new handle opened the table at the end")
    for line in lines:
        for version, error in line.get("unreadable", []):
            problems.append(f"version {version}, still listed, cannot be read: {error[:200]}")
        for problem in line.get("index_problems", []):
            where = "the latest version" if "h" not in line else f"the version h{line['h']} built"
            problems.append(f"an index of {where}: {problem[:200]}")
    for what, look in looks:
        if "error" in look:
            problems.append(f"{what}: {look['error']}")
            continue
        if look["version"] < latest_known:
            problems.append(f"{what}: version {look['version']}, below the last reported "
                            f"commit's {latest_known}")
        problems += differences(what, look["rows"], want)
        if look["rows"] and len(look["rows"][0]) > 2:
            row_ids = [row[2] for row in look["rows"]]
            if len(set(row_ids)) != len(row_ids):
                problems.append(f"{what}: a stable row id stands twice")
    # Said outright, as the lines above may only count them.
    final = set()
    for _, look in looks:
        if "rows" in look:
            final = {row[0] for row in look["rows"]}
            break
    spec_of = {(a["h"], a["i"]): a for a in attempts}
    for (h, i), a in spec_of.items():
        if a["kind"] != "append":
            continue
        if a.get("committed") is None and "error" in a and final & set(a["rids"]):
            problems.append(f"h{h} step {i}: an append reported refused ({a['error'][:80]}) "
                            "left rows in the latest version")
        lost = sorted(rid for rid in a["rids"]
                      if (rid in want or (h, i) in shadowed) and rid not in final)
        if a.get("committed") is not None and lost:
            problems.append(f"h{h} step {i}: rows {lost[:8]} of an append reported committed "
                            f"as version {a['committed']} are not in the latest version")
    counts = {}
    for a in attempts:
        key = a["kind"] + (" committed" if a.get("committed") is not None else
                           " refused" if "error" in a else " no-op")
        counts[key] = counts.get(key, 0) + 1
    for line in lines:
        if "pruned" in line:
            counts["prune"] = counts.get("prune", 0) + 1
        if "checkout" in line:
            counts["checkout"] = counts.get("checkout", 0) + 1
    return problems, counts


def with_rids(init, lines, scripts_by_handle):
    """Attaches to every attempt the rids and fresh ids its op named (the driver prints the
    op's index, not its rows)."""
    for line in lines:
        if "kind" in line:
            op = scripts_by_handle[line["h"]][line["i"]]
            line.setdefault("rids", op.get("rids", []))
            line.setdefault("fresh_rids", op.get("fresh", []))
            if "m" in op:
                line["m"], line["r"] = op["m"], op["r"]
    return lines


def check_seed(driver, seed, steps, prune, exclusive_prunes=False, namespace=False,
               unverified=False, object_store=False):
    rng = random.Random(seed)
    _, scripts = make_scripts(rng, steps, prune, unverified)
    config, init, lines, problems = run_seed(driver, seed, steps, prune, exclusive_prunes,
                                             namespace, unverified, object_store)
    if not problems:
        more, counts = judge(init, with_rids(init, lines, scripts))
        problems += more
    else:
        counts = {}
    return seed, config, problems, counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("driver")
    parser.add_argument("--seeds", type=int, default=24)
    parser.add_argument("--start", type=int, default=0)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--steps", type=int, default=16)
    parser.add_argument("--no-prune", action="store_true", help="scripts without prunes")
    parser.add_argument("--exclusive-prunes", action="store_true",
                        help="a prune never runs during another handle's write or compaction")
    parser.add_argument("--namespace", action="store_true",
                        help="every handle opens the table through a directory namespace")
    parser.add_argument("--delete-unverified", action="store_true",
                        help="prunes of versions older than 0 s that also take unreferenced "
                        "files however recent")
    parser.add_argument("--file-object-store", action="store_true",
                        help="the table reached as a file-object-store:// URI")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    if args.file_object_store and (args.namespace or args.exclusive_prunes):
        # The namespace names its tables by path, and the prunes' lock file is the uri's path.
        parser.error("--file-object-store goes with neither --namespace nor --exclusive-prunes")
    failed = 0
    totals = {}
    seeds = range(args.start, args.start + args.seeds)
    with ThreadPoolExecutor(args.jobs) as pool:
        for seed, config, problems, counts in pool.map(
                lambda s: check_seed(args.driver, s, args.steps, not args.no_prune,
                                     args.exclusive_prunes, args.namespace,
                                     args.delete_unverified, args.file_object_store), seeds):
            for k, n in counts.items():
                totals[k] = totals.get(k, 0) + n
            if problems:
                failed += 1
                print(f"seed {seed} {config}: {len(problems)} problems", flush=True)
                for p in problems[:10]:
                    print("  " + p, flush=True)
            elif args.verbose:
                print(f"seed {seed} {config}: ok {counts}", flush=True)
    print("steps: " + ", ".join(f"{k} {n}" for k, n in sorted(totals.items())))
    print(f"{args.seeds - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
