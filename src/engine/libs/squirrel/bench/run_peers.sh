#!/usr/bin/env bash
# Times zyr_sq against lua5.4 and luajit (interpreter only, then with its JIT) on twin scripts with hyperfine.
# Usage: run_peers.sh <path to a Release zyr_sq>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
runner="${1:?usage: run_peers.sh <zyr_sq>}"
for name in fib loop table strings methods generators suspend; do
    hyperfine -N --warmup 1 --runs 5 --export-markdown "/tmp/zyr_sq_bench_$name.md" \
        -n zyr_sq "$runner $here/$name.nut" \
        -n lua5.4 "lua5.4 $here/$name.lua" \
        -n luajit-joff "luajit -joff $here/$name.lua" \
        -n luajit "luajit $here/$name.lua"
done
