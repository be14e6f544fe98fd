#!/usr/bin/env bash
# Builds the benchmarks (Release) and prints one table of every benchmark that has a peer: median time of ours
# and of the peer over 3 repetitions, their ratio (below 1: ours is faster) and the machine's 1-minute load
# average before and after each program ran.
#
# Usage: tools/bench.sh [program-regex]     e.g. tools/bench.sh 'os_kernel|heap'
# Environment: ZYR_BENCH_CPUS  the processors to pin to (taskset list, default 0-3);
#              ZYR_BENCH_BUILD the build folder (default build/bench).
set -euo pipefail
cd "$(dirname "$0")/.."
filter="${1:-.}"
cpus="${ZYR_BENCH_CPUS:-0-3}"
build="${ZYR_BENCH_BUILD:-build/bench}"
results="$build/results"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZYR_BUILD_BENCH=ON -DZYR_BUILD_TESTS=OFF >/dev/null
mapfile -t programs < <(ninja -C "$build" -t targets all | sed -n 's/^bin\/\([A-Za-z0-9_]*_bench\): .*/\1/p' |
    grep -E -- "$filter" | sort -u)
if [[ ${#programs[@]} -eq 0 ]]; then
    echo "error: no benchmark program matches '$filter'" >&2
    exit 1
fi
ninja -C "$build" -j 2 "${programs[@]/#/bin/}"

rm -rf "$results"
mkdir -p "$results"
echo "Machine: $(nproc --all) processors, pinned to $cpus; load average now: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
for program in "${programs[@]}"; do
    echo "running $program" >&2
    before=$(cut -d' ' -f1 /proc/loadavg)
    if ! taskset -c "$cpus" "$build/bin/$program" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
        --benchmark_out="$results/$program.json" --benchmark_out_format=json >/dev/null 2>"$results/$program.err"; then
        echo "warning: $program failed (see $results/$program.err)" >&2
    fi
    echo "$before/$(cut -d' ' -f1 /proc/loadavg)" >"$results/$program.load"
done
python3 tools/bench_table.py tools/bench_pairs.txt "$results"
