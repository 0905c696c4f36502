#!/usr/bin/env python3
"""Kevrilon next to the tools people use today, on the same files in one run.

For each file: ingest (Kevrilon, pymzml reading every spectrum, a row-by-row SQLite load, and the
floor: reading the file and decoding every array in C++ without storing anything), window queries
(Kevrilon with and without its default indexes, SQLite with its index, pymzml re-parsing the file;
cold in a new process and warm), bytes on disk, and the peak resident memory of each step. Each
step runs in a process of its own, so its peak memory is its own.

  python3 bench/e2e/compare.py                      # 100 MB and 1 GB synthetic files + real files
  python3 bench/e2e/compare.py --sizes 100 --no-real --reps 5

Needs a release build (`bash scripts/build.sh release`). Installs Debian's python3-pymzml and
python3-matplotlib when they are missing (as root or with sudo). Writes results.json, summary.md and
latency.png to --out.
"""

import argparse
import array
import gzip
import json
import os
import random
import shutil
import sqlite3
import statistics
import subprocess
import sys
import time
import zlib

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
WINDOWS = (0.001, 0.01, 0.1)  # window widths as shares of the run's retention-time range


# ---------------------------------------------------------------------------------------------
# Workers: each runs in a fresh interpreter and prints one JSON line.


def worker_kev_ingest(store, path):
    import kevrilon

    t0 = time.perf_counter()
    s = kevrilon.Store.open(store)
    run_id = s.ingest_mzml(path)
    secs = time.perf_counter() - t0
    runs = [r for r in s.runs() if r["run_id"] == run_id]
    return {"seconds": secs, "run_id": run_id, "spectra": runs[0]["spectrum_count"] if runs else None}


def worker_kev_index(store):
    import kevrilon

    t0 = time.perf_counter()
    kevrilon.Store.open(store).create_default_indexes()
    return {"seconds": time.perf_counter() - t0}


def cold_query(open_store, answer, query):
    """A single query answered in a fresh process, the open included."""
    t0 = time.perf_counter()
    rows = len(answer(open_store(), query))
    return {"cold": time.perf_counter() - t0, "rows": rows}


def serve(queries, open_store, answer, engine=None, objects=None):
    """Warm answers on request, so that two systems' processes can take turns query by query.
    Each line read is a request, "KIND I N": "answer" answers query I once untimed, then N
    times timed; "engine" the same for the answer made without its Python objects (limit 0);
    "objects" the same for the answer's Python objects alone, built from rows fetched untimed.
    Each reply is one line: {"rows": the untimed call's row count, "times": the N seconds}, or
    null for a request this system has no function for. An answer is freed inside its clock."""
    handle = open_store()
    for line in sys.stdin:
        kind, i, n = line.split()
        q = queries[int(i)]
        if kind == "answer":
            call = lambda: answer(handle, q)  # noqa: E731
        elif kind == "engine" and engine is not None:
            call = lambda: engine(handle, q)  # noqa: E731
        elif kind == "objects" and objects is not None:
            call = objects(handle, q)
        else:
            print("null", flush=True)
            continue
        rows = len(call())
        # Kept in an array, not as float objects that live on between the answers: objects kept
        # by the harness are not the system's, and they change where the interpreter places the
        # next answers' floats.
        times = array.array("d")
        for _ in range(int(n)):
            t = time.perf_counter()
            call()
            times.append(time.perf_counter() - t)
        print(json.dumps({"rows": rows, "times": times.tolist()}), flush=True)
    return {}


def kevrilon_system(store, run_id):
    import kevrilon

    # The same query with limit 0: the engine reads and decodes the rows, no Python object is made.
    return {"open_store": lambda: kevrilon.Store.open(store),
            "answer": lambda s, q: s.query_window(run_id, q["lo"], q["hi"], q["level"]),
            "engine": lambda s, q: s.query_window(run_id, q["lo"], q["hi"], q["level"], limit=0)}


def spectra_of(path):
    """(index, ms_level, rt seconds, mz bytes, intensity bytes, native id) for every spectrum."""
    import pymzml

    run = pymzml.run.Reader(path)
    for i, scan in enumerate(run):
        if getattr(scan, "ms_level", None) is None:  # chromatograms come through the same iterator
            continue
        rt = scan.scan_time_in_minutes()
        yield (i + 1, scan.ms_level, None if rt is None else rt * 60.0, scan.mz, scan.i, scan.ID)


def worker_pymzml_read(path):
    import pymzml  # noqa: F401  imported before the clock starts, as kevrilon is in its workers

    t0 = time.perf_counter()
    n = peaks = 0
    for _, _, _, mz, inten, _ in spectra_of(path):
        n += 1
        peaks += len(mz) + len(inten)
    return {"seconds": time.perf_counter() - t0, "spectra": n, "values": peaks}


def worker_pymzml_query(path, queries):
    import pymzml  # noqa: F401

    out = []
    for q in queries:
        t0 = time.perf_counter()
        rows = 0
        for _, level, rt, mz, inten, _ in spectra_of(path):
            if rt is None or rt < q["lo"] or rt > q["hi"]:
                continue
            if q["level"] is not None and level != q["level"]:
                continue
            _ = (list(mz), list(inten))
            rows += 1
        out.append({"cold": time.perf_counter() - t0, "warm": [], "rows": rows})
    return {"queries": out}


def worker_sqlite_load(path, db):
    t0 = time.perf_counter()
    con = sqlite3.connect(db)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute(
        "CREATE TABLE spectra (run_id TEXT, scan_num INTEGER, ms_level INTEGER, rt REAL,"
        " mz BLOB, intensity BLOB, native_id TEXT)"
    )
    run_id = os.path.basename(path)
    n = 0
    for scan, level, rt, mz, inten, nid in spectra_of(path):
        con.execute(
            "INSERT INTO spectra VALUES (?, ?, ?, ?, ?, ?, ?)",
            (run_id, scan, level, rt, array.array("d", mz).tobytes(),
             array.array("f", inten).tobytes(), str(nid)),
        )
        n += 1
    con.execute("CREATE INDEX spectra_run_rt ON spectra (run_id, rt)")
    con.commit()
    lo, hi = con.execute("SELECT min(rt), max(rt) FROM spectra").fetchone()
    con.close()
    return {"seconds": time.perf_counter() - t0, "spectra": n, "run_id": run_id, "rt_min": lo, "rt_max": hi}


def sqlite_system(db, run_id):
    def rows_of(con, q):
        sql = ("SELECT run_id, scan_num, ms_level, rt, mz, intensity, native_id FROM spectra"
               " WHERE run_id = ? AND rt >= ? AND rt <= ?")
        params = [run_id, q["lo"], q["hi"]]
        if q["level"] is not None:
            sql += " AND ms_level = ?"
            params.append(q["level"])
        return con.execute(sql + " ORDER BY scan_num", params)

    def arrays(r):
        return r[:4] + (array.array("d", r[4]), array.array("f", r[5]), r[6])

    def spectrum(r):
        # The same Python objects Kevrilon hands back: lists of floats in a dict.
        return {"run_id": r[0], "scan_num": r[1], "ms_level": r[2], "rt": r[3],
                "mz": r[4].tolist(), "intensity": r[5].tolist(), "native_id": r[6]}

    def objects(con, q):
        # The answer's objects alone: the values are already arrays, and only the dicts and the
        # lists of floats are made (and freed) in the clock.
        ready = [arrays(r) for r in rows_of(con, q)]
        return lambda: [spectrum(r) for r in ready]

    return {"open_store": lambda: sqlite3.connect(db),
            "answer": lambda con, q: [spectrum(arrays(r)) for r in rows_of(con, q)],
            "objects": objects}


SYSTEMS = {"kevrilon": kevrilon_system, "sqlite": sqlite_system}


def worker_cold_query(system, handle, run_id, query):
    s = SYSTEMS[system](handle, run_id)
    return cold_query(s["open_store"], s["answer"], query)


def worker_serve(system, handle, run_id, queries):
    return serve(queries, **SYSTEMS[system](handle, run_id))


def worker_plot(results_path, png):
    with open(results_path) as f:
        plot(json.load(f), png)
    return {}


WORKERS = {
    "plot": worker_plot,
    "kev_ingest": worker_kev_ingest,
    "kev_index": worker_kev_index,
    "cold_query": worker_cold_query,
    "serve": worker_serve,
    "pymzml_read": worker_pymzml_read,
    "pymzml_query": worker_pymzml_query,
    "sqlite_load": worker_sqlite_load,
}


# ---------------------------------------------------------------------------------------------
# Driver.


def run_child(argv, env=None):
    """Runs a command; returns (stdout, wall seconds, peak RSS in MB of that process alone)."""
    t0 = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, env=env, text=True)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    wall = time.perf_counter() - t0
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed with exit code {proc.returncode}")
    return out, wall, usage.ru_maxrss / 1024.0


def worker_argv(ctx, name, args):
    return [ctx.python, os.path.abspath(__file__), "--worker", name, json.dumps(args)]


def worker_env(ctx):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (ctx.pythonpath, env.get("PYTHONPATH")) if p)
    return env


def run_worker(ctx, name, *args):
    out, wall, rss = run_child(worker_argv(ctx, name, args), worker_env(ctx))
    result = json.loads(out.strip().splitlines()[-1])
    result["rss_mb"] = rss
    result["process_seconds"] = wall
    return result


class Server:
    """A serving worker (see serve): its answers asked for one at a time."""

    def __init__(self, ctx, *args):
        self.argv = worker_argv(ctx, "serve", args)
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=worker_env(ctx), text=True)

    def ask(self, kind, i, n):
        self.proc.stdin.write(f"{kind} {i} {n}\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"{' '.join(self.argv[:4])} ended before answering {kind} {i}")
        return json.loads(line)

    def close(self):
        """Ends the worker; returns its peak RSS in MB."""
        self.proc.stdin.close()
        self.proc.stdout.read()
        _, status, usage = os.wait4(self.proc.pid, 0)
        code = os.waitstatus_to_exitcode(status)
        if code != 0:
            raise RuntimeError(f"{' '.join(self.argv[:4])} failed with exit code {code}")
        return usage.ru_maxrss / 1024.0


def median(xs):
    return statistics.median(xs) if xs else None


def p95(xs):
    if not xs:
        return None
    s = sorted(xs)
    return s[min(len(s) - 1, int(round(0.95 * (len(s) - 1))))]


def ensure_peers(python):
    probe = subprocess.run([python, "-c", "import pymzml, matplotlib"], capture_output=True)
    if probe.returncode == 0:
        return
    cmd = ["apt-get", "install", "-y", "-qq", "--no-install-recommends", "python3-pymzml",
           "python3-matplotlib"]
    if os.geteuid() != 0:
        cmd.insert(0, "sudo")
    print("installing the peers:", " ".join(cmd), flush=True)
    subprocess.run(cmd, check=True, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def find_pythonpath(build):
    for dirpath, _, files in os.walk(build):
        if "__init__.py" in files and os.path.basename(dirpath) == "kevrilon":
            if any(f.startswith("_kevrilon") and f.endswith(".so") for f in files):
                return os.path.dirname(dirpath)
    raise SystemExit(f"no built kevrilon package under {build}: run bash scripts/build.sh release")


def floor_seconds(ctx, path):
    """The C++ floor: read the file and decode every base64 (+zlib) array, storing nothing."""
    binary = os.path.join(ctx.build, "bench", "mzml", "kevrilon_mzml_bench")
    env = dict(os.environ, KEV_MZML_BENCH_FILE=path)
    out, _, rss = run_child([binary, "--benchmark_filter=^BM_Floor", "--benchmark_format=json"], env)
    runs = json.loads(out)["benchmarks"]
    unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[runs[0]["time_unit"]]
    return median([r["real_time"] * unit for r in runs]), rss


def dir_bytes(path):
    total = 0
    for dirpath, _, files in os.walk(path):
        total += sum(os.path.getsize(os.path.join(dirpath, f)) for f in files)
    return total


def gzip_bytes(path):
    total = 0
    comp = zlib.compressobj(6, zlib.DEFLATED, 31)  # gzip framing at gzip's default level
    with open(path, "rb") as f:
        while chunk := f.read(1 << 22):
            total += len(comp.compress(chunk))
    return total + len(comp.flush())


def make_queries(rt_lo, rt_hi, count, seed):
    rng = random.Random(seed)
    span = max(rt_hi - rt_lo, 1e-9)
    queries = []
    for share in WINDOWS:
        width = span * share
        for level in (None, 2):
            for _ in range(count):
                lo = rt_lo + rng.random() * (span - width)
                queries.append({"share": share, "level": level, "lo": lo, "hi": lo + width})
    return queries


def summarise(result, queries):
    """Medians and 95th percentiles per (window share, level), cold and warm."""
    groups = {}
    for q, r in zip(queries, result["queries"]):
        g = groups.setdefault((q["share"], q["level"]),
                              {"cold": [], "warm": [], "rows": [], "engine": [], "objects": []})
        g["cold"].extend(r["cold"] if isinstance(r["cold"], list) else [r["cold"]])
        g["warm"].extend(r["warm"])
        g["rows"].append(r["rows"])
        g["engine"].extend(r.get("engine", []))
        g["objects"].extend(r.get("objects", []))
    return {f"{share}|{level}": {"cold_median": median(g["cold"]), "cold_p95": p95(g["cold"]),
                                 "warm_median": median(g["warm"]), "warm_p95": p95(g["warm"]),
                                 "rows_median": median(g["rows"]),
                                 "engine_median": median(g["engine"]), "engine_p95": p95(g["engine"]),
                                 "objects_median": median(g["objects"])}
            for (share, level), g in groups.items()}


def bench_file(ctx, path, label):
    print(f"\n== {label}: {path} ({os.path.getsize(path) / 1e6:.1f} MB)", flush=True)
    work = os.path.join(ctx.out, "work", label)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    mb = os.path.getsize(path) / 1e6
    res = {"file": path, "mb": mb}

    floor = [floor_seconds(ctx, path) for _ in range(ctx.reps)]
    res["floor"] = {"seconds": median([f[0] for f in floor]), "rss_mb": max(f[1] for f in floor)}

    ingests = []
    for i in range(ctx.reps):
        store = os.path.join(work, f"store{i}")
        ingests.append(run_worker(ctx, "kev_ingest", store, path))
        if i + 1 < ctx.reps:
            shutil.rmtree(store)
    store = os.path.join(work, f"store{ctx.reps - 1}")
    run_id = ingests[-1]["run_id"]
    res["kev_ingest"] = {"seconds": median([r["seconds"] for r in ingests]),
                         "rss_mb": max(r["rss_mb"] for r in ingests), "spectra": ingests[-1]["spectra"]}

    # A file pymzml cannot read, or one without spectra to query, still gets its ingest row.
    res["queries"] = None
    try:
        reads = [run_worker(ctx, "pymzml_read", path) for _ in range(ctx.peer_reps)]
    except RuntimeError as e:
        print(f"{label}: pymzml: {e}", flush=True)
        res["pymzml_read"] = res["sqlite_load"] = None
        return res
    res["pymzml_read"] = {"seconds": median([r["seconds"] for r in reads]),
                          "rss_mb": max(r["rss_mb"] for r in reads)}

    db = os.path.join(work, "spectra.sqlite")
    load = run_worker(ctx, "sqlite_load", path, db)
    res["sqlite_load"] = {"seconds": load["seconds"], "rss_mb": load["rss_mb"]}

    if load["rt_min"] is None:
        print(f"{label}: no spectra with a retention time to query", flush=True)
        return res
    queries = make_queries(load["rt_min"], load["rt_max"], ctx.windows, seed=7)
    res["queries"] = {}

    def measure(systems):
        """Each system's warm and cold answers. Warm: ctx.warm_rounds rounds of one serving
        process per system; in a round each system answers every query once untimed and then
        ctx.reps times, the systems taking turns query by query (which goes first alternating),
        so that a drift of the machine, which can change a process's speed twofold within a
        minute, falls on each alike. Cold: a fresh process per answer, so every answer is a
        first answer, ctx.cold_runs per query, the systems' processes taking turns."""
        found = {name: [{"cold": [], "warm": [], "engine": [], "objects": [], "rows": None}
                        for _ in queries] for name, *_ in systems}
        rss = {name: 0.0 for name, *_ in systems}
        for _ in range(ctx.warm_rounds):
            servers = [(name, Server(ctx, system, handle, run, queries))
                       for name, system, handle, run in systems]
            for i, q in enumerate(queries):
                kinds = ["answer"] + (["engine"] if q["share"] == WINDOWS[0] else []) + ["objects"]
                for kind in kinds:
                    for name, server in servers if i % 2 == 0 else servers[::-1]:
                        got = server.ask(kind, i, ctx.reps)
                        if got is None:
                            continue
                        if kind == "answer":
                            found[name][i]["rows"] = got["rows"]
                        found[name][i]["warm" if kind == "answer" else kind].extend(got["times"])
            for name, server in servers:
                rss[name] = max(rss[name], server.close())
        for i, q in enumerate(queries):
            for _ in range(ctx.cold_runs):
                for name, system, handle, run in systems:
                    c = run_worker(ctx, "cold_query", system, handle, run, q)
                    found[name][i]["cold"].append(c["cold"])
                    rss[name] = max(rss[name], c["rss_mb"])
        for name, *_ in systems:
            res["queries"][name] = {"summary": summarise({"queries": found[name]}, queries),
                                    "rss_mb": rss[name]}

    measure([("kevrilon", "kevrilon", store, run_id)])
    idx = run_worker(ctx, "kev_index", store)
    res["kev_index"] = {"seconds": idx["seconds"], "rss_mb": idx["rss_mb"]}
    measure([("kevrilon_indexed", "kevrilon", store, run_id),
             ("sqlite", "sqlite", db, load["run_id"])])
    # Re-parsing costs the same for every window: one pass per window share, level unset.
    pq = [q for q in queries if q["level"] is None][:: ctx.windows]
    r = run_worker(ctx, "pymzml_query", path, pq)
    res["queries"]["pymzml"] = {"summary": summarise(r, pq), "rss_mb": r["rss_mb"]}

    res["bytes"] = {"mzml": os.path.getsize(path), "mzml_gzip": gzip_bytes(path),
                    "store": dir_bytes(store), "sqlite": os.path.getsize(db)}
    shutil.rmtree(work, ignore_errors=True)
    return res


def fmt_s(x):
    if x is None:
        return "-"
    return f"{x * 1e3:.2f} ms" if x < 1 else f"{x:.2f} s"


def ratio(a, b):
    return f"{a / b:.2f}x" if a and b else "-"


def difference(total, part):
    """What a time spends beyond a part of it, or None where either is missing."""
    return total - part if total and part is not None else None


def window_cells(queried):
    """(result, its queries, window share, level, summary key) for every row of the window tables."""
    for r in queried:
        for share in WINDOWS:
            for level in (None, 2):
                yield r, r["queries"], share, level, f"{share}|{level}"


def report(results, args, argv):
    lines = ["| file | MB | Kevrilon ingest | MB/s | spectra/s | pymzml read | SQLite load | floor |"
             " pymzml / Kevrilon | Kevrilon / floor |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in results:
        k = r["kev_ingest"]
        read = r["pymzml_read"]["seconds"] if r["pymzml_read"] else None
        load = r["sqlite_load"]["seconds"] if r["sqlite_load"] else None
        lines.append(
            f"| {os.path.basename(r['file'])} | {r['mb']:.1f} | {fmt_s(k['seconds'])} |"
            f" {r['mb'] / k['seconds']:.1f} | {(k['spectra'] or 0) / k['seconds']:.0f} |"
            f" {fmt_s(read) if read else 'fails'} | {fmt_s(load)} |"
            f" {fmt_s(r['floor']['seconds'])} | {ratio(read, k['seconds']) if read else '-'} |"
            f" {ratio(k['seconds'], r['floor']['seconds'])} |")
    queried = [r for r in results if r["queries"]]
    lines += ["", "Window queries (median / 95th percentile; warm unless marked cold):", "",
              "| file | window | ms_level | Kevrilon | Kevrilon indexed | indexed cold | SQLite |"
              " SQLite cold | pymzml re-parse | SQLite / indexed |",
              "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r, q, share, level, key in window_cells(queried):
        k, ki, s = q["kevrilon"]["summary"][key], q["kevrilon_indexed"]["summary"][key], \
            q["sqlite"]["summary"][key]
        p = q["pymzml"]["summary"].get(f"{share}|None", {}) if level is None else {}
        lines.append(
            f"| {os.path.basename(r['file'])} | {share * 100:g}% | {level or 'any'} |"
            f" {fmt_s(k['warm_median'])} / {fmt_s(k['warm_p95'])} |"
            f" {fmt_s(ki['warm_median'])} / {fmt_s(ki['warm_p95'])} | {fmt_s(ki['cold_median'])} |"
            f" {fmt_s(s['warm_median'])} / {fmt_s(s['warm_p95'])} | {fmt_s(s['cold_median'])} |"
            f" {fmt_s(p.get('cold_median'))} | {ratio(s['warm_median'], ki['warm_median'])} |")
    lines += ["", f"The {WINDOWS[0] * 100:g}% window, warm: the engine's share (the same query with limit 0,"
              " so no Python object is made) beside the Python objects' share (the rest):", "",
              "| file | ms_level | Kevrilon indexed | engine (limit 0) | Python objects | SQLite |",
              "|---|---:|---:|---:|---:|---:|"]
    for r in queried:
        q = r["queries"]
        for level in (None, 2):
            key = f"{WINDOWS[0]}|{level}"
            k, s = q["kevrilon_indexed"]["summary"][key], q["sqlite"]["summary"][key]
            engine = k.get("engine_median")
            objects = difference(k["warm_median"], engine)
            lines.append(
                f"| {os.path.basename(r['file'])} | {level or 'any'} |"
                f" {fmt_s(k['warm_median'])} / {fmt_s(k['warm_p95'])} |"
                f" {fmt_s(engine)} / {fmt_s(k.get('engine_p95'))} | {fmt_s(objects)} |"
                f" {fmt_s(s['warm_median'])} / {fmt_s(s['warm_p95'])} |")
    lines += ["", "SQLite's answer split (warm medians): its Python objects alone (the same dicts and lists"
              " of floats made by the interpreter, with array.tolist, from rows already fetched) and the"
              " rest, its own work. Kevrilon makes and frees the same objects, in C:", "",
              "| file | window | ms_level | SQLite | its objects alone | the rest |"
              " Kevrilon indexed | SQLite / objects alone | SQLite / indexed |",
              "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r, q, share, level, key in window_cells(queried):
        ki, s = q["kevrilon_indexed"]["summary"][key], q["sqlite"]["summary"][key]
        objects = s.get("objects_median")
        rest = difference(s["warm_median"], objects)
        lines.append(
            f"| {os.path.basename(r['file'])} | {share * 100:g}% | {level or 'any'} |"
            f" {fmt_s(s['warm_median'])} | {fmt_s(objects)} | {fmt_s(rest)} | {fmt_s(ki['warm_median'])} |"
            f" {ratio(s['warm_median'], objects)} | {ratio(s['warm_median'], ki['warm_median'])} |")
    lines += ["", "Bytes on disk and peak resident memory:", "",
              "| file | mzML | gzip mzML | store | SQLite | store / gzip | RSS ingest | RSS pymzml |"
              " RSS SQLite load | RSS floor | RSS queries (indexed) |",
              "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in queried:
        b = r["bytes"]
        lines.append(
            f"| {os.path.basename(r['file'])} | {b['mzml'] / 1e6:.2f} MB | {b['mzml_gzip'] / 1e6:.2f} MB |"
            f" {b['store'] / 1e6:.2f} MB | {b['sqlite'] / 1e6:.2f} MB | {ratio(b['store'], b['mzml_gzip'])} |"
            f" {r['kev_ingest']['rss_mb']:.0f} MB | {r['pymzml_read']['rss_mb']:.0f} MB |"
            f" {r['sqlite_load']['rss_mb']:.0f} MB | {r['floor']['rss_mb']:.0f} MB |"
            f" {r['queries']['kevrilon_indexed']['rss_mb']:.0f} MB |")
    cmd = "python3 bench/e2e/compare.py " + " ".join(argv)
    lines += ["", f"Command: `{cmd.strip()}` (one run, one machine; cold: a new process opening the store"
              f" and answering one query, {args.cold_runs} per window; warm: repeated answers in one"
              f" process per system, {args.warm_rounds} such pairs, Kevrilon's and SQLite's processes"
              " taking turns query by query; queries: "
              f"{args.windows} random windows per size and level)."]
    return "\n".join(lines)


def plot(results, path):
    import math

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    results = [r for r in results if r["queries"]]
    # One panel per file: a single axis with every file's lines cannot be read.
    cols = min(3, len(results)) or 1
    rows = max(1, math.ceil(len(results) / cols))
    fig, axes = plt.subplots(rows, cols, figsize=(4.2 * cols, 3.3 * rows), squeeze=False)
    series = (("kevrilon_indexed", "None", "o-", "Kevrilon indexed"),
              ("kevrilon_indexed", "2", "o--", "Kevrilon indexed, ms_level 2"),
              ("sqlite", "None", "s-", "SQLite"),
              ("sqlite", "2", "s--", "SQLite, ms_level 2"),
              ("pymzml", "None", "^:", "pymzml re-parse"))
    for ax, r in zip(axes.flat, results):
        for system, level, style, label in series:
            summ = r["queries"].get(system, {}).get("summary", {})
            xs, ys = [], []
            for share in WINDOWS:
                s = summ.get(f"{share}|{level}")
                if s:
                    xs.append(share * 100)
                    ys.append((s["warm_median"] if s["warm_median"] is not None else s["cold_median"]) * 1e3)
            if xs:
                ax.plot(xs, ys, style, label=label)
        ax.set_title(os.path.basename(r["file"]), fontsize=8)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.grid(True, which="both", alpha=0.3)
        ax.tick_params(labelsize=7)
    for ax in list(axes.flat)[len(results):]:
        ax.set_visible(False)
    for ax in axes[-1]:
        ax.set_xlabel("window (% of the run's RT range)", fontsize=8)
    for ax in axes[:, 0]:
        ax.set_ylabel("latency (ms, median)", fontsize=8)
    handles, labels = axes.flat[0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="lower center", ncol=len(labels), fontsize=8)
    fig.tight_layout(rect=(0, 0.05, 1, 1))
    fig.savefig(path, dpi=110)


def main(argv):
    if argv and argv[0] == "--worker":
        print(json.dumps(WORKERS[argv[1]](*json.loads(argv[2]))), flush=True)
        return
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--sizes", default="100,1000", help="synthetic file sizes in MB, comma-separated")
    p.add_argument("--real", dest="real", action="store_true", default=True)
    p.add_argument("--no-real", dest="real", action="store_false", help="skip the real files")
    p.add_argument("--mzml-dir", default=os.environ.get("KEVRILON_MZML_DIR",
                                                         os.path.join(ROOT, "..", "shared", "data", "mzml")))
    p.add_argument("--reps", type=int, default=5, help="repetitions of ingests and queries (default 5)")
    p.add_argument("--peer-reps", type=int, default=3, help="repetitions of the pymzml read (default 3)")
    p.add_argument("--windows", type=int, default=5, help="random windows per size and level (default 5)")
    p.add_argument("--warm-rounds", type=int, default=3,
                   help="processes per system for the warm queries, each answering --reps times, the"
                        " systems' answers in turns (default 3)")
    p.add_argument("--cold-runs", type=int, default=3,
                   help="fresh processes per window for the cold queries (default 3)")
    p.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    p.add_argument("--python", default="/usr/bin/python3", help="the interpreter the module is built for")
    p.add_argument("--out", default=os.path.join(ROOT, "build", "bench-e2e"))
    args = p.parse_args(argv)
    args.pythonpath = find_pythonpath(args.build)
    os.makedirs(args.out, exist_ok=True)
    ensure_peers(args.python)

    files = []
    for size in [s for s in args.sizes.split(",") if s]:
        path = os.path.join(args.out, f"synthetic_{size}mb.mzML")
        if not os.path.exists(path):
            print(f"generating {path}", flush=True)
            subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "gen_mzml.py"), path + ".tmp",
                            "--size-mb", size, "--zlib"], check=True)
            os.replace(path + ".tmp", path)
        files.append((path, f"synthetic_{size}mb"))
    if args.real and os.path.isdir(args.mzml_dir):
        for name in sorted(os.listdir(args.mzml_dir)):
            if name.endswith(".mzML"):
                files.append((os.path.join(args.mzml_dir, name), name))

    args.python = os.path.abspath(args.python)
    results = []
    for path, label in files:
        try:
            results.append(bench_file(args, path, label))
        except RuntimeError as e:  # a file the store refuses (MS-Numpress arrays, say) is left out
            print(f"skipped {label}: {e}", flush=True)
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    text = report(results, args, argv)
    with open(os.path.join(args.out, "summary.md"), "w") as f:
        f.write(text + "\n")
    # Drawn by the interpreter the peers were installed for: the one running this driver may
    # not see Debian's matplotlib.
    subprocess.run([args.python, os.path.abspath(__file__), "--worker", "plot",
                    json.dumps([os.path.join(args.out, "results.json"),
                                os.path.join(args.out, "latency.png")])],
                   check=True, stdout=subprocess.DEVNULL)
    print("\n" + text)
    print(f"\nwritten: {args.out}/results.json, summary.md, latency.png")


if __name__ == "__main__":
    main(sys.argv[1:])
