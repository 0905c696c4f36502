#!/usr/bin/env python3
"""Runs a random check again in a process of its own under each of a list of process settings.

Each setting is NAME=VALUE (or NAME= for an empty value), and the check is the command after
`--`, run with the setting added to the environment. A setting the engine must take (a knob that
leaves every answer as it is, or a malformed value it ignores) passes when the check passes. A
setting the engine must refuse is given as NAME=VALUE!TEXT: the check must then end normally
(never on a signal), report at least one refusal, and report nothing but refusals, each holding
TEXT. The failures a check reports are its lines that start with "seed ", '{"seed"' or '{"case"' (the
differential scripts) or follow a "Failed" line (the random unit tests).

    under_process_settings.py SETTING... -- COMMAND [ARGS...]
"""
import os
import subprocess
import sys
import time


def failures(output):
    lines = output.splitlines()
    found = []
    for i, line in enumerate(lines):
        if line.startswith(("seed ", '{"seed"', '{"case"')):
            found.append(line)
        elif line == "Failed" and i + 1 < len(lines):
            found.append(lines[i + 1])
    return found


def run(setting, command):
    text, _, refusal = setting.partition("!")
    name, sep, value = text.partition("=")
    if not sep or not name:
        return [f"{setting}: a setting is NAME=VALUE"]
    env = dict(os.environ)
    env[name] = value
    started = time.monotonic()
    proc = subprocess.run(command, env=env, capture_output=True, text=True, timeout=900)
    took = time.monotonic() - started
    output = proc.stdout + proc.stderr
    tail = output.strip().splitlines()[-1:] or [""]
    print(f"{text}: exit {proc.returncode} in {took:.1f}s: {tail[0][:160]}", flush=True)
    if proc.returncode < 0:
        return [f"{text}: the check ended on signal {-proc.returncode}"]
    if not refusal:
        if proc.returncode != 0:
            return [f"{text}: the check failed"] + failures(output)[:20]
        return []
    reported = failures(output)
    if not reported:
        return [f"{text}: the check reported no refusal (exit {proc.returncode})"]
    other = [f for f in reported if refusal not in f]
    if other:
        return [f"{text}: failures other than the refusal '{refusal}'"] + other[:20]
    return []


def main():
    if "--" not in sys.argv:
        sys.exit(__doc__)
    at = sys.argv.index("--")
    settings, command = sys.argv[1:at], sys.argv[at + 1:]
    if not settings or not command:
        sys.exit(__doc__)
    problems = []
    for setting in settings:
        problems += run(setting, command)
    for p in problems:
        print(p, file=sys.stderr)
    print(f"{len(settings)} settings: {'failed' if problems else 'all as expected'}")
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
