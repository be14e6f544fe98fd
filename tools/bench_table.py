#!/usr/bin/env python3
"""Sets each benchmark of ours beside its peer: reads Google Benchmark JSON files (one per program, with the
machine's load recorded around the run in a side file) and prints one table of ours, peer and their ratio.

Usage: bench_table.py PAIRS RESULTS_DIR
The results folder holds <program>.json and <program>.load (the 1-minute load average before and after the run).
"""
import json
import os
import sys

TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def read_pairs(path):
    pairs = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].split()
            if len(line) == 2:
                pairs.append((line[0], line[1]))
            elif line:
                sys.exit(f"{path}: a pair line holds two names: {' '.join(line)}")
    return pairs


def split_name(run_name):
    base, _, args = run_name.partition("/")
    return base, args


def read_results(folder):
    """Median time in ns per (base name, arguments), with the program's load."""
    medians = {}
    for entry in sorted(os.listdir(folder)):
        if not entry.endswith(".json"):
            continue
        program = entry[:-5]
        try:
            with open(os.path.join(folder, entry), encoding="utf-8") as f:
                data = json.load(f)
        except (OSError, ValueError) as error:
            print(f"warning: {entry}: {error}", file=sys.stderr)
            continue
        load = "?"
        load_path = os.path.join(folder, program + ".load")
        if os.path.exists(load_path):
            with open(load_path, encoding="utf-8") as f:
                load = f.read().strip()
        for bench in data.get("benchmarks", []):
            if bench.get("aggregate_name") != "median" or "error_occurred" in bench:
                continue
            base, args = split_name(bench["run_name"])
            scale = TO_NS.get(bench.get("time_unit", "ns"), 1.0)
            medians[(base, args)] = (bench["real_time"] * scale, program, load)
    return medians


def format_ns(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    pairs = read_pairs(sys.argv[1])
    medians = read_results(sys.argv[2])
    rows = []
    for ours, peer in pairs:
        for (base, args), (ours_ns, program, load) in sorted(medians.items()):
            if base != ours or (peer, args) not in medians:
                continue
            peer_ns = medians[(peer, args)][0]
            name = ours + ("/" + args if args else "")
            rows.append((name, peer, format_ns(ours_ns), format_ns(peer_ns),
                         f"{ours_ns / peer_ns:.2f}" if peer_ns > 0 else "-", load))
    header = ("benchmark (ours)", "peer", "ours", "peer time", "ours/peer", "load before/after")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    for row in [header] + rows:
        print("  ".join(str(cell).ljust(width) for cell, width in zip(row, widths)).rstrip())
    if not rows:
        print("no benchmark of ours met its peer: were the programs built and run?", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
