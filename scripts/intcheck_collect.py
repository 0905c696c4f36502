#!/usr/bin/env python3
"""Runs a build's ctest tests with each test's integer-check reports in a folder of its own.

For the collection build (INTCHECK_RECOVER=1 bash scripts/build.sh asan, build folder
build/asan-recover): each test runs as ctest would run it (its command, environment, folder
and time limit, from `ctest --show-only=json-v1`), with UBSAN_OPTIONS sending its reports to
LOGS/<test>/ub.<program>.<pid>, so that scripts/intcheck_sites.py can name the test that reaches
each site. A test that has run (LOGS/<test>/done) is not run again, so a second call after more of
the build has finished runs only the tests it adds; a test whose program is not built yet waits.

  scripts/intcheck_collect.py BUILD LOGS [-j JOBS] [-R REGEX] [-E REGEX]
  scripts/intcheck_sites.py LOGS --out sites.tsv
"""
import argparse
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import time

SYMBOLIZERS = ["/usr/lib/llvm-16/bin/llvm-symbolizer", "/usr/bin/llvm-symbolizer-16",
               "/usr/bin/llvm-symbolizer"]


def ubsan_options(log_dir):
    opts = ["halt_on_error=0", "print_stacktrace=1", "report_error_type=1", "log_exe_name=1",
            f"log_path={log_dir}/ub"]
    for s in SYMBOLIZERS:
        if os.path.exists(s):
            opts.append(f"external_symbolizer_path={os.path.realpath(s)}")
            break
    return ":".join(opts)


def folder_name(test):
    return re.sub(r"[^A-Za-z0-9_.-]", "_", test)[:200]


def run(test, logs):
    name = test["name"]
    props = {p["name"]: p["value"] for p in test.get("properties", [])}
    log_dir = os.path.join(logs, folder_name(name))
    os.makedirs(log_dir, exist_ok=True)
    env = dict(os.environ)
    for item in props.get("ENVIRONMENT", []):
        k, _, v = item.partition("=")
        env[k] = v
    # After the test's own settings: the collection's reports go to the test's folder whatever
    # the test asks.
    env["UBSAN_OPTIONS"] = ubsan_options(log_dir)
    timeout = float(props.get("TIMEOUT", 1500))
    start = time.time()
    try:
        with open(os.path.join(log_dir, "output"), "wb") as out:
            rc = subprocess.run(test["command"], cwd=props.get("WORKING_DIRECTORY"), env=env,
                                stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                timeout=timeout).returncode
    except subprocess.TimeoutExpired:
        rc = "timeout"
    took = time.time() - start
    with open(os.path.join(log_dir, "done"), "w") as f:
        f.write(f"{name}\t{rc}\t{took:.1f}\n")
    return name, rc, took


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("logs")
    ap.add_argument("-j", type=int, default=8)
    ap.add_argument("-R")
    ap.add_argument("-E")
    ap.add_argument("--built-only", action="store_true",
                    help="only the tests that run a program of the build itself, while the "
                         "build goes on (the scripts' tests may call programs not built yet)")
    args = ap.parse_args()
    build = os.path.realpath(args.build)
    listing = json.loads(subprocess.run(
        ["ctest", "--test-dir", args.build, "--show-only=json-v1"], check=True,
        capture_output=True, text=True).stdout)
    todo, waiting = [], 0
    for t in listing["tests"]:
        if "command" not in t or t["name"].endswith("_NOT_BUILT"):
            waiting += 1
            continue
        if args.R and not re.search(args.R, t["name"]):
            continue
        if args.E and re.search(args.E, t["name"]):
            continue
        if os.path.exists(os.path.join(args.logs, folder_name(t["name"]), "done")):
            continue
        exe = t["command"][0]
        if args.built_only and not os.path.realpath(exe).startswith(build + "/"):
            waiting += 1
            continue
        if not (os.path.exists(exe) or shutil.which(exe)):
            waiting += 1
            continue
        todo.append(t)
    # The long ones first (ctest's cost: the Python tests), as ctest orders them.
    todo.sort(key=lambda t: -float({p["name"]: p["value"] for p in t.get("properties", [])}
                                   .get("COST", 0)))
    print(f"{len(todo)} tests to run, {waiting} waiting for their programs", file=sys.stderr)
    start = time.time()
    failed = []
    with concurrent.futures.ThreadPoolExecutor(args.j) as pool:
        for i, (name, rc, took) in enumerate(pool.map(lambda t: run(t, args.logs), todo), 1):
            if rc != 0:
                failed.append(f"{name} ({rc})")
            if i % 200 == 0:
                print(f"{i} of {len(todo)} run, {time.time() - start:.0f} s", file=sys.stderr)
    print(f"{len(todo)} run in {time.time() - start:.0f} s; {len(failed)} did not pass"
          + ("".join(f"\n  {f}" for f in failed)), file=sys.stderr)


if __name__ == "__main__":
    main()
