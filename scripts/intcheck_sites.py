#!/usr/bin/env python3
"""Gathers the integer checks' reports of a collection run into one line per site.

A collection run is the asan build made with INTCHECK_RECOVER=1 (build/asan-recover),
run with UBSAN_OPTIONS=halt_on_error=0:print_stacktrace=1:report_error_type=1:log_exe_name=1:
log_path=DIR/ub, so that every process writes its reports to DIR/ub.<program>.<pid>. In that
mode the runtime reports each site once per process, so a site's count is the number of
processes that reached it.

  scripts/intcheck_sites.py [LABEL=]DIR... --out sites.tsv [--summary summary.txt] [--cases FILE]

--cases names a file of "<pid>\t<case>" lines (torvo_boundary_driver --pids), which names the
case of each of those processes' logs.

A site is the source location and the kind of check. Its columns: site, kind, the first
message seen, the first frames of its stack (function names), a test or case that reaches it
(the GoogleTest case of the stack, else the test folder scripts/intcheck_collect.py made or the
label given, and the program),
and the count. Lines are sorted by the site's file.
"""
import argparse
import collections
import os
import re
import sys

REPORT = re.compile(r"^(?P<loc>\S+?):(?P<line>\d+):(?P<col>\d+): runtime error: (?P<msg>.*)$")
# "#3 0x... in FUNC FILE:LINE:COL" or "#3 0x... in FUNC (MODULE+0x...) (BuildId: ...)".
FRAME = re.compile(r"^\s+#(?P<n>\d+) 0x[0-9a-f]+ in (?P<func>.+?)"
                   r"(?: \S+:\d+(?::\d+)?| \(\S+\+0x[0-9a-f]+\)(?: \(BuildId: [0-9a-f]+\))?)?\s*$")
SUMMARY = re.compile(r"^SUMMARY: UndefinedBehaviorSanitizer: (?P<kind>\S+) ")
TEST_NAME = re.compile(r"\w+\.\w+")
TEST_BODY = re.compile(r"(?:\(anonymous namespace\)::)?(\w+)_(\w+)_Test::TestBody")


def normalise(path):
    """A path relative to the source tree: src/..., whatever tree or build folder it was built in."""
    path = re.sub(r"^(\.\./)+", "", path)
    m = re.search(r"(?:^|/)(src|python|bench|examples|tests?)/", path)
    if m and not path.startswith("/usr/"):
        return path[m.start(1):]
    return path


def short_func(func):
    """The function's name without its argument list, templates shortened."""
    func = func.strip()
    # Drop the trailing argument list "(...)" and any cv/ref qualifiers after it.
    depth = 0
    for i in range(len(func) - 1, -1, -1):
        c = func[i]
        if c == ")":
            depth += 1
        elif c == "(":
            depth -= 1
            if depth == 0:
                if i > 0 and not func[:i].endswith("operator"):
                    func = func[:i]
                break
    out, depth = [], 0
    for c in func:
        if c == "<":
            depth += 1
            if depth == 1:
                out.append("<>")
            continue
        if c == ">" and depth > 0:
            depth -= 1
            continue
        if depth == 0:
            out.append(c)
    return "".join(out)


def parse(path, label, cases):
    """Yields (site, kind, msg, frames, reacher) for each report of one log file."""
    name = os.path.basename(path)
    parts = name.split(".")
    program = parts[1] if len(parts) >= 3 else name
    if parts[-1] in cases:
        program = f"{program} case {cases[parts[-1]]}"
    with open(path, errors="replace") as f:
        lines = f.read().splitlines()
    i = 0
    while i < len(lines):
        m = REPORT.match(lines[i])
        if not m:
            i += 1
            continue
        site = f"{normalise(m['loc'])}:{m['line']}:{m['col']}"
        msg = m["msg"]
        frames, kind, test = [], "?", None
        i += 1
        while i < len(lines) and not REPORT.match(lines[i]):
            fm = FRAME.match(lines[i])
            sm = SUMMARY.match(lines[i])
            if fm:
                func = fm["func"]
                tm = TEST_BODY.search(func)
                if tm and test is None:
                    test = f"{tm[1]}.{tm[2]}"
                if len(frames) < 4:
                    frames.append(short_func(func))
            elif sm:
                kind = sm["kind"]
                i += 1
                break
            i += 1
        if kind == "undefined-behavior" or kind == "?":
            kind = guess_kind(msg)
        reacher = test or (f"{label}: {program}" if label else program)
        yield site, kind, msg, frames, reacher


def guess_kind(msg):
    if msg.startswith("unsigned integer overflow"):
        return "unsigned-integer-overflow"
    if msg.startswith("signed integer overflow") or msg.startswith("negation of"):
        return "signed-integer-overflow"
    if msg.startswith("implicit conversion"):
        return "implicit-integer-sign-change" if "sign change" in msg else "implicit-integer-truncation"
    if msg.startswith("shift exponent") or msg.startswith("left shift"):
        return "shift"
    if "is outside the range of representable values" in msg:
        return "float-cast-overflow"
    if msg.startswith("division by zero"):
        return "integer-divide-by-zero"
    return "undefined-behavior"


def top_dir(site):
    path = site.rsplit(":", 3)[0]
    parts = path.split("/")
    if parts[0] == "src" and len(parts) >= 3 and parts[1] in ("platform", "torvo", "kevrilon"):
        return "/".join(parts[:3]) if len(parts) > 3 else "/".join(parts[:2])
    if parts[0] == "src" and len(parts) >= 2:
        return "/".join(parts[:2])
    return parts[0] if len(parts) > 1 else path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dirs", nargs="+", help="log folders; LABEL=DIR names what ran there")
    ap.add_argument("--out", required=True)
    ap.add_argument("--summary")
    ap.add_argument("--cases", action="append", default=[])
    args = ap.parse_args()
    cases = {}
    for fn in args.cases:
        with open(fn, errors="replace") as f:
            for line in f:
                pid, _, text = line.rstrip("\n").partition("\t")
                cases[pid] = text
    sites = {}
    counts = collections.Counter()
    reachers = collections.defaultdict(collections.Counter)
    for spec in args.dirs:
        label, _, d = spec.rpartition("=")
        for root, _, files in os.walk(d):
            for fn in files:
                if not fn.startswith("ub"):
                    continue
                # scripts/intcheck_collect.py gives each test a folder named after it.
                rel = os.path.relpath(root, d)
                where = rel if rel != "." else label
                for site, kind, msg, frames, reacher in parse(os.path.join(root, fn), where, cases):
                    key = (site, kind)
                    counts[key] += 1
                    reachers[key][reacher] += 1
                    if key not in sites:
                        sites[key] = (msg, frames)
    def sort_key(key):
        path, line, col = key[0].rsplit(":", 2)
        return (path, int(line), int(col), key[1])
    with open(args.out, "w") as out:
        out.write("site\tkind\tmessage\tstack\treached by\tcount\n")
        for key in sorted(sites, key=sort_key):
            msg, frames = sites[key]
            # A GoogleTest case first (one command runs it again), else the program most often seen.
            named = [r for r, _ in reachers[key].most_common() if TEST_NAME.fullmatch(r)]
            reacher = named[0] if named else reachers[key].most_common(1)[0][0]
            more = len(reachers[key]) - 1
            if more > 0:
                reacher += f" (+{more} more)"
            out.write("\t".join([key[0], key[1], msg.replace("\t", " "), " < ".join(frames),
                                 reacher, str(counts[key])]) + "\n")
    if args.summary:
        per_dir = collections.Counter(top_dir(site) for site, _ in sites)
        per_kind = collections.Counter(kind for _, kind in sites)
        with open(args.summary, "a") as s:
            s.write(f"distinct sites: {len(sites)} (reports: {sum(counts.values())})\n\n")
            s.write("sites per directory:\n")
            for d, n in sorted(per_dir.items()):
                s.write(f"  {n:5d}  {d}\n")
            s.write("\nsites per kind:\n")
            for k, n in per_kind.most_common():
                s.write(f"  {n:5d}  {k}\n")
            s.write("\nmost frequent sites (processes that reached them):\n")
            for key, n in counts.most_common(20):
                s.write(f"  {n:6d}  {key[0]}  {key[1]}  {sites[key][1][0] if sites[key][1] else ''}\n")
    print(f"{len(sites)} sites from {sum(counts.values())} reports", file=sys.stderr)


if __name__ == "__main__":
    main()
