#!/usr/bin/env python3
"""Finds the unity batches that failed in a ninja log and lists their clashing files for compiling alone.

unity_heal.py <build folder> <ninja output>: for each failed unity translation unit, the batch's files that the
compiler reports errors in, or that include the header an error is in (else the whole batch), are appended to
<build folder>/unity_skip.txt, relative to the project root, and printed. Exits 0 when it added files, 1 when no
unity batch failed (the failure is an ordinary compile or link error) or every failed batch's files were already
listed (compiling them alone did not help)."""
import os
import re
import sys

FAILED = re.compile(r"^FAILED: (\S*/Unity/unity_\w+_cxx\.cxx\.o)\b")
BLOCK_END = re.compile(r"^(\[\d+/\d+\]|FAILED: |ninja: )")
INCLUDE = re.compile(r'^#include "([^"]+)"')
ERROR_AT = re.compile(r"^(\S+?):\d+:\d+: (?:fatal )?error:")
INCLUDED_FROM = re.compile(r"^(?:In file included from|\s+from) (\S+?):\d+[:,]")


def erring_files(block):
    """The files an error is reported in, with the files that include them (the lines just above each error)."""
    files = set()
    chain = []
    for line in block:
        included = INCLUDED_FROM.match(line)
        if included:
            chain.append(included.group(1))
            continue
        error = ERROR_AT.match(line)
        if error:
            files.update(os.path.realpath(path) for path in chain + [error.group(1)])
        chain = []
    return files


def failed_blocks(lines):
    """Yields (unity object, output lines) for each failed unity translation unit."""
    i = 0
    while i < len(lines):
        match = FAILED.match(lines[i])
        i += 1
        if not match:
            continue
        start = i
        while i < len(lines) and not BLOCK_END.match(lines[i]):
            i += 1
        yield match.group(1), lines[start:i]


def main():
    build, log = sys.argv[1], sys.argv[2]
    root = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
    with open(log, errors="replace") as f:
        lines = f.read().splitlines()
    skip_path = os.path.join(build, "unity_skip.txt")
    listed = set()
    if os.path.exists(skip_path):
        with open(skip_path) as f:
            listed = {line.strip() for line in f if line.strip() and not line.startswith("#")}
    added = []
    for obj, block in failed_blocks(lines):
        with open(os.path.join(build, obj[: -len(".o")])) as f:
            batch = [m.group(1) for m in map(INCLUDE.match, f) if m]
        erring = erring_files(block)
        culprits = [path for path in batch if os.path.realpath(path) in erring] or batch
        for path in culprits:
            rel = os.path.relpath(os.path.realpath(path), root)
            if rel not in listed and rel not in added:
                added.append(rel)
    if not added:
        return 1
    with open(skip_path, "a") as f:
        f.writelines(rel + "\n" for rel in added)
    print("\n".join(added))
    return 0


if __name__ == "__main__":
    sys.exit(main())
