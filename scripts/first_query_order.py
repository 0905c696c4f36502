#!/usr/bin/env python3
"""Writes the Python module's function order: the functions an import runs, then those a first
query runs (Store.open and two windows), then those a first ingest of small files runs (a new
store opened, each file ingested), each list in the order callgrind first meets them; of the
query's, those the ingest runs too come first.

The module's link puts these functions at the front of its code (src/kevrilon/py/CMakeLists.txt),
so a new process pages in a few MB of the module instead of touching pages spread over all of it.
Names that are gone from the code are skipped by the link, so a stale list costs speed only.

    scripts/first_query_order.py <build>/python <store> [out] [--mzml DIR]

<store> is a store with at least one run and the default indexes (ingest_mzml, then
create_default_indexes). The ingest reads the real files under 1 MiB in DIR (by default
$KEVRILON_MZML_DIR, else ../shared/data/mzml beside the checkout), each into a new store made in a
temporary folder; without such files the order has no ingest part. Needs valgrind. Writes
src/kevrilon/py/first_query.order by default.
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
MODULE = "_kevrilon."  # then the interpreter's ABI tag and ".so"
# Files past this are mostly parse, whose code a few small files already run.
SMALL_FILE_BYTES = 1 << 20

CHILD = """
import os
import sys
sys.path.insert(0, sys.argv[1])
import kevrilon
if len(sys.argv) > 2 and sys.argv[2] == "--ingest":
    for i, path in enumerate(sys.argv[4:]):
        try:
            kevrilon.Store.open(os.path.join(sys.argv[3], str(i))).ingest_mzml(path)
        except Exception:  # a file the store refuses (MS-Numpress arrays) still ran its code
            pass
elif len(sys.argv) > 2:
    store = kevrilon.Store.open(sys.argv[2])
    run = store.runs()[0]["run_id"]
    store.query_window(run, 1000.0, 1002.0)
    store.query_window(run, 500.0, 501.0, 2)
"""


def module_functions(profile):
    """Mangled names of the module's functions in a callgrind profile, first seen first."""
    names, seen, in_module = [], set(), False
    with open(profile, errors="replace") as f:
        for line in f:
            if line.startswith("ob="):
                name = os.path.basename(line.rstrip())
                in_module = name.startswith(MODULE) and name.endswith(".so")
            elif line.startswith("fn=") and in_module:
                # "name'2" is callgrind's name for a recursion level of the same function.
                name = line[3:].strip().split("'")[0]
                if name and not name.startswith("0x") and name not in seen:
                    seen.add(name)
                    names.append(name)
    return names


def profile(tmp, tag, args):
    out = os.path.join(tmp, tag)
    subprocess.run(["valgrind", "--tool=callgrind", "--demangle=no", "--compress-strings=no",
                    f"--callgrind-out-file={out}", sys.executable, "-c", CHILD, *args],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return module_functions(out)


def small_mzml_files(directory):
    """The .mzML files under SMALL_FILE_BYTES in `directory`, by name; none if it is missing."""
    if not os.path.isdir(directory):
        return []
    paths = (os.path.join(directory, n) for n in sorted(os.listdir(directory)) if n.endswith(".mzML"))
    return [p for p in paths if os.path.getsize(p) < SMALL_FILE_BYTES]


def main():
    args = sys.argv[1:]
    mzml_dir = os.environ.get("KEVRILON_MZML_DIR") or os.path.join(
        HERE, "..", "..", "shared", "data", "mzml")
    if "--mzml" in args:
        at = args.index("--mzml")
        if at + 1 >= len(args):
            sys.exit(__doc__)
        mzml_dir = args[at + 1]
        del args[at:at + 2]
    if len(args) not in (2, 3):
        sys.exit(__doc__)
    module_dir, store = args[0], args[1]
    out = args[2] if len(args) == 3 else os.path.join(
        HERE, "..", "src", "kevrilon", "py", "first_query.order")
    files = small_mzml_files(mzml_dir)
    with tempfile.TemporaryDirectory() as tmp:
        imported = profile(tmp, "import", [module_dir])
        queried = profile(tmp, "query", [module_dir, store])
        stores = os.path.join(tmp, "stores")
        ingested = profile(tmp, "ingest", [module_dir, "--ingest", stores, *files]) if files else []
    # The query's functions that the ingest runs too come first, so that a process that only
    # ingests finds all its functions in two runs (the import's and these, then its own) rather
    # than spread among the query's: 12-13 fewer page faults for a small file's ingest.
    ingest_set = set(ingested)
    shared = [n for n in queried if n in ingest_set]
    order, known = [], set()
    counts = []
    for part in (imported, shared, queried, ingested):
        new = [n for n in part if n not in known]
        known.update(new)
        order += new
        counts.append(len(new))
    with open(out, "w") as f:
        f.write("\n".join(order) + "\n")
    print(f"{out}: {counts[0]} functions at import, {counts[1] + counts[2]} more in the first "
          f"query ({counts[1]} of them also in the ingest, first), {counts[3]} more in the ingest "
          f"of {len(files)} small files", file=sys.stderr)


if __name__ == "__main__":
    main()
