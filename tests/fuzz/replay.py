#!/usr/bin/env python3
"""Replays the fuzzing corpus against Python's json module.

Usage: replay.py VERDICTS_TOOL CORPUS_DIR
       replay.py EMULATOR... VERDICTS_TOOL CORPUS_DIR  (a tool built for another machine)

A line is a message when its bytes are strict UTF-8 and Python's json reads
them as one object, with NaN and Infinity refused (Python takes them by
default; JSON has no such numbers). Lone surrogate escapes are valid JSON and
Python accepts them, so the helper must too. Both the helper's parser and the
fuzz target's reference reader must agree with Python on every file, the
reference because the fuzzer trusts it. A file nested deeper than Python can
read even with a raised recursion limit is skipped, and one deeper than the
reference reads is checked against Python only through the helper.
"""
import json
import os
import subprocess
import sys
import threading


def refuse_constant(name):
    raise ValueError("not a JSON number: " + name)


def python_verdict(data):
    try:
        text = data.decode("utf-8")  # strict: invalid bytes and encoded surrogates fail
    except UnicodeDecodeError:
        return "refuse"
    try:
        # Numbers stay text: Python refuses integers past 4,300 digits, JSON does not.
        value = json.loads(text, parse_constant=refuse_constant, parse_int=str, parse_float=str)
    except RecursionError:
        return "deep"
    except ValueError:
        return "refuse"
    return "accept" if isinstance(value, dict) else "refuse"


def main():
    *tool, corpus = sys.argv[1:]
    paths = sorted(os.path.join(corpus, name) for name in os.listdir(corpus))
    if not paths:
        sys.exit("empty corpus: " + corpus)
    run = subprocess.run(tool + paths, capture_output=True, text=True, timeout=60)
    if run.returncode != 0:
        sys.exit("verdicts tool failed (status %d): %s" % (run.returncode, run.stderr))
    rows = [line.split("\t") for line in run.stdout.splitlines()]
    if len(rows) != len(paths):
        sys.exit("verdicts tool answered %d of %d files" % (len(rows), len(paths)))

    failures, counts = [], {"accept": 0, "refuse": 0, "deep": 0}
    for (helper, ref, path) in rows:
        with open(path, "rb") as f:
            want = python_verdict(f.read())
        counts[want] += 1
        if want == "deep":
            continue
        name = os.path.basename(path)
        if helper != want:
            failures.append("%s: helper %ss, Python %ss" % (name, helper, want))
        if ref != "deep" and ref != want:
            failures.append("%s: reference %ss, Python %ss" % (name, ref, want))
    print("%d files: %d accepted, %d refused, %d too deep for Python" %
          (len(rows), counts["accept"], counts["refuse"], counts["deep"]))
    for failure in failures:
        print("MISMATCH " + failure)
    sys.exit(1 if failures else 0)


def run_main(status):
    try:
        main()
        status.append(0)
    except SystemExit as end:  # a thread's exit would otherwise be lost
        if isinstance(end.code, str):
            print(end.code, file=sys.stderr)
            status.append(1)
        else:
            status.append(end.code or 0)


if __name__ == "__main__":
    # Deep nesting is part of the corpus: give Python's recursive reader room.
    sys.setrecursionlimit(300000)
    threading.stack_size(512 << 20)
    status = []
    worker = threading.Thread(target=run_main, args=(status,))
    worker.start()
    worker.join()
    sys.exit(status[0] if status else 1)
