#!/usr/bin/env python3
"""Writes the Python module's function order: the functions an import runs, then those a first
query runs (Store.open and two windows), each list in the order callgrind first meets them.

The module's link puts these functions at the front of its code (src/kevrilon/py/CMakeLists.txt),
so a new process pages in a few MB of the module instead of touching pages spread over all of it.
Names that are gone from the code are skipped by the link, so a stale list costs speed only.

    scripts/first_query_order.py <build>/python <store> [out]

<store> is a store with at least one run and the default indexes (ingest_mzml, then
create_default_indexes). Needs valgrind. Writes src/kevrilon/py/first_query.order by default.
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
MODULE = "_kevrilon."  # then the interpreter's ABI tag and ".so"

CHILD = """
import sys
sys.path.insert(0, sys.argv[1])
import kevrilon
if len(sys.argv) > 2:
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


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    module_dir, store = sys.argv[1], sys.argv[2]
    out = sys.argv[3] if len(sys.argv) == 4 else os.path.join(
        HERE, "..", "src", "kevrilon", "py", "first_query.order")
    with tempfile.TemporaryDirectory() as tmp:
        imported = profile(tmp, "import", [module_dir])
        queried = profile(tmp, "query", [module_dir, store])
    known = set(imported)
    order = imported + [n for n in queried if n not in known]
    with open(out, "w") as f:
        f.write("\n".join(order) + "\n")
    print(f"{out}: {len(imported)} functions at import, {len(order) - len(imported)} more "
          "in the first query", file=sys.stderr)


if __name__ == "__main__":
    main()
