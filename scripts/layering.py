#!/usr/bin/env python3
"""Checks every #include "..." under src/ against one table of allowed package edges.

A package is a folder under src/ (platform/arrow, torvo/io, kevrilon/ms, torvodb); its
sub-folders belong to it, except those of torvo/dataset, which are packages of their own (the
files directly in torvo/dataset are the package "torvo/dataset"). A package may include itself and every package it reaches through
the table, so dependencies point downwards only. The table must be acyclic.

    scripts/layering.py [src-dir]      exit 0 when every include is allowed
    scripts/layering.py --self-test    the checker refuses what it must
"""
import os
import re
import sys

# package -> the packages it may include directly (and, through them, theirs).
ALLOWED = {
    # Platform: our own stand-ins for libraries; never includes torvo or kevrilon.
    "platform/base": [],
    "platform/runtime": ["platform/base"],
    "platform/arrow": ["platform/base"],
    "platform/jsonb": ["platform/base"],
    "platform/cache": ["platform/runtime"],
    "platform/query": ["platform/arrow", "platform/runtime"],
    "platform/fst": ["platform/base"],
    "platform/hll": ["platform/base"],
    "platform/tokenize": ["platform/base"],
    "platform/testing": ["platform/base"],
    # The engine.
    "torvo/arrow_ext": ["platform/arrow", "platform/jsonb"],
    "torvo/core": ["torvo/arrow_ext", "platform/query", "platform/runtime"],
    "torvo/bitpacking": ["platform/base"],
    "torvo/linalg": ["torvo/core"],
    "torvo/cache": ["torvo/core", "platform/cache"],
    "torvo/io": ["torvo/core"],
    "torvo/encoding": ["torvo/io", "torvo/bitpacking"],
    "torvo/file": ["torvo/encoding", "torvo/cache"],
    "torvo/table": ["torvo/file"],
    "torvo/sql": ["torvo/core", "platform/query"],
    "torvo/index": ["torvo/table", "torvo/sql", "torvo/linalg", "platform/tokenize", "platform/fst"],
    # The table engine's dataset, folder by folder: what reads a version (open, fragments, takes,
    # the index list and lookups, scans) below what builds on reading (commits, index builds,
    # writes, compaction). "torvo/dataset" is the files directly in the folder.
    "torvo/dataset": ["torvo/index"],
    "torvo/dataset/take": ["torvo/dataset"],
    "torvo/dataset/index_lookup": ["torvo/dataset"],
    "torvo/dataset/scan": ["torvo/dataset/take", "torvo/dataset/index_lookup"],
    "torvo/dataset/cleanup": ["torvo/dataset"],
    "torvo/dataset/commit": ["torvo/dataset/cleanup", "torvo/dataset/index_lookup"],
    "torvo/dataset/index": ["torvo/dataset/commit", "torvo/dataset/scan"],
    "torvo/dataset/write": ["torvo/dataset/commit", "torvo/dataset/scan"],
    "torvo/dataset/optimize": ["torvo/dataset/index", "torvo/dataset/write"],
    "torvo/dataset/difftest": ["torvo/dataset/optimize"],
    "torvo/namespace": ["torvo/dataset/optimize"],
    "torvodb": ["torvo/namespace"],
    # The application.
    "kevrilon/records": ["platform/arrow"],
    "kevrilon/testing": ["kevrilon/records", "platform/testing"],
    "kevrilon/ms": ["kevrilon/records", "platform/runtime"],
    "kevrilon/core": ["torvodb", "kevrilon/ms", "kevrilon/records"],
    "kevrilon/py": ["kevrilon/core", "kevrilon/ms"],
}

# Test helpers: only test code includes them, from any package whose name starts with the prefix.
TEST_ONLY = {"platform/testing": "", "kevrilon/testing": "kevrilon/"}

# Packages whose test code may include every package that starts with the same name: a test of
# a dataset folder sets its table up with the whole dataset library it links (a scan test builds
# an index first, a take test compacts). The folders' own code keeps to the table.
TESTS_SEE_WHOLE = ("torvo/dataset",)

# Single includes of today's tree that go against the table, allowed by file and header until they
# go (and listed on every run). They never open the whole edge, and never enter the table.
TOLERATED = {}

SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".cc", ".cpp", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def package_of(rel_path):
    parts = rel_path.replace(os.sep, "/").split("/")
    if parts[0] in ("torvodb",):
        return parts[0]
    if parts[:2] == ["torvo", "dataset"] and len(parts) > 3:
        return "/".join(parts[:3])
    return "/".join(parts[:2]) if len(parts) > 2 else None


def is_test_file(rel_path):
    name = os.path.basename(rel_path)
    stem = name.rsplit(".", 1)[0]
    return (stem.endswith(("_test", "_fuzz", "_bench")) or stem.startswith("test_")
            or "test_util" in stem or "/testing/" in rel_path.replace(os.sep, "/"))


def find_cycle(graph):
    state = {}
    for start in graph:
        stack = [(start, iter(graph.get(start, ())))]
        path = [start]
        if state.get(start):
            continue
        state[start] = 1
        while stack:
            node, children = stack[-1]
            child = next(children, None)
            if child is None:
                state[node] = 2
                stack.pop()
                path.pop()
            elif state.get(child) == 1:
                return path[path.index(child):] + [child]
            elif not state.get(child):
                state[child] = 1
                stack.append((child, iter(graph.get(child, ()))))
                path.append(child)
    return None


def reachable(graph):
    closure = {}
    def visit(node):
        if node not in closure:
            closure[node] = set()
            for dep in graph.get(node, ()):
                closure[node] |= {dep} | visit(dep)
        return closure[node]
    for node in graph:
        visit(node)
    return closure


def self_test():
    """The checker must refuse an upward include, a test helper in production code and a cycle."""
    import tempfile
    cases = {
        "platform/arrow/a.cc": ('#include "torvo/core/error.h"\n', "missing edge platform/arrow -> torvo/core"),
        "torvo/io/b.cc": ('#include "platform/testing/test_data.h"\n', "for test code only"),
        "torvo/io/b_test.cc": ('#include "kevrilon/testing/mzml.h"\n', "missing edge torvo/io -> kevrilon/testing"),
        "torvo/file/c.cc": ('#include "torvo/dataset/x.h"\n', "missing edge torvo/file -> torvo/dataset"),
        "torvo/dataset/scan/d.cc": ('#include "torvo/dataset/write/x.h"\n',
                                    "missing edge torvo/dataset/scan -> torvo/dataset/write"),
        "torvo/dataset/e.cc": ('#include "torvo/dataset/scan/x.h"\n',
                               "missing edge torvo/dataset -> torvo/dataset/scan"),
    }
    import contextlib, io
    for rel, (text, expected) in cases.items():
        with tempfile.TemporaryDirectory() as d:
            os.makedirs(os.path.join(d, os.path.dirname(rel)))
            with open(os.path.join(d, rel), "w") as f:
                f.write('#include "platform/base/result.h"\n' + text)
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                rc = main(["layering", d])
            if rc == 0 or expected not in out.getvalue():
                print(f"self-test: {rel} was not refused as expected:\n{out.getvalue()}")
                return 1
    ALLOWED["platform/base"] = ["platform/query"]
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        rc = main(["layering", os.path.dirname(os.path.abspath(__file__))])
    ALLOWED["platform/base"] = []
    if rc == 0 or "cycle" not in out.getvalue():
        print("self-test: a cyclic table was accepted")
        return 1
    print("layering self-test: ok")
    return 0


def main(argv):
    if len(argv) > 1 and argv[1] == "--self-test":
        return self_test()
    src = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    graph = {pkg: list(deps) for pkg, deps in ALLOWED.items()}
    problems = []
    for pkg, deps in graph.items():
        problems += [f"table: {pkg} -> {d}: {d} is not a package of the table"
                     for d in deps if d not in graph]
    cycle = find_cycle(graph)
    if cycle:
        problems.append("table: cycle " + " -> ".join(cycle))
    if problems:
        print("\n".join(problems))
        return 1
    allowed = reachable(graph)

    used_tolerated = set()
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src)
            pkg = package_of(rel)
            if pkg is None:
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for line_no, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m or "/" not in m.group(1):
                        continue  # same-folder includes and system headers
                    dep = package_of(m.group(1))
                    if dep is None or dep == pkg:
                        continue
                    where = f"src/{rel}:{line_no}: #include \"{m.group(1)}\""
                    key = (rel.replace(os.sep, "/"), m.group(1))
                    if key in TOLERATED:
                        used_tolerated.add(key)
                    elif pkg not in graph:
                        problems.append(f"{where}: package {pkg} is not in the table")
                    elif dep not in graph:
                        problems.append(f"{where}: package {dep} is not in the table")
                    elif dep in TEST_ONLY:
                        if not is_test_file(rel):
                            problems.append(f"{where}: {dep} is for test code only")
                        elif not pkg.startswith(TEST_ONLY[dep]) or pkg in allowed[dep]:
                            problems.append(f"{where}: missing edge {pkg} -> {dep}")
                    elif dep not in allowed[pkg] and not (
                            is_test_file(rel) and any(
                                pkg.startswith(p) and dep.startswith(p) for p in TESTS_SEE_WHOLE)):
                        problems.append(f"{where}: missing edge {pkg} -> {dep}")
    for key in sorted(TOLERATED):
        state = "still there" if key in used_tolerated else "gone: remove it from the list"
        print(f"tolerated: src/{key[0]} includes \"{key[1]}\" ({TOLERATED[key]}): {state}")
    if problems:
        print("\n".join(problems))
        print(f"layering: {len(problems)} include(s) break the package table")
        return 1
    print("layering: every include follows the package table")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
