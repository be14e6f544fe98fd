#!/usr/bin/env bash
# Installs what is missing, runs the task kernel's and allocators' tests under
# ThreadSanitizer (g++), builds everything with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test and each fuzz target for a few
# seconds, then builds everything with g++, optimised and without sanitizers
# (assertions on), the benchmarks included, and runs every test again. Warnings
# are errors in every build.
set -euo pipefail
cd "$(dirname "$0")"
source tools/ensure_packages.sh
zyr_ensure_packages

# Builds the build folder <dir> (the targets given after it, else all) with ninja. In a unity build a batch whose
# files clash with each other (the same internal name in two files) fails; its clashing files are then compiled
# alone, and named, so they can be added to cmake/unity_skip.txt, and the build goes on. Other errors stop it.
zyr_build() {
    local dir=$1 log added
    shift
    log="$dir/ninja_output.log"
    until ninja -C "$dir" -j "$(zyr_jobs)" -k 0 "$@" 2>&1 | tee "$log"; do
        added=$(python3 tools/ci/unity_heal.py "$dir" "$log") || return 1
        echo "These files clash with another file of their unity batch; they are compiled alone now." \
            "Add them to cmake/unity_skip.txt:"
        echo "$added"
        cmake "$dir" >/dev/null
    done
}

# The sanitizer builds keep line tables only (-gline-tables-only, -g1): stack traces show every frame's file and
# line, and objects and links are far smaller than with full debug information.
# The task kernel's and the allocators' tests again under ThreadSanitizer, with a hundred models driving physics
# chains through the engine's scene steps; this build makes only their binaries.
TSAN_BUILD=build/tsan
cmake -S . -B "$TSAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
    -DZYR_TSAN=ON -DZYR_UNITY=ON -DZYR_WERROR=ON >/dev/null
zyr_build "$TSAN_BUILD" task_kernel_tsan_tests memory_tests physics_tsan_tests broadcast_tsan_tests qorenv_tsan_tests \
    engine_tsan_tests soundengine_tsan_tests
TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}" \
    ctest --test-dir "$TSAN_BUILD" -R '^(task_kernel_tsan_tests|memory_tests|physics_tsan_tests|broadcast_tsan_tests|qorenv_tsan_tests|engine_tsan_tests|soundengine_tsan_tests)$' --output-on-failure

# Everything with clang under AddressSanitizer and UndefinedBehaviorSanitizer, the libFuzzer targets included;
# every test runs, then each fuzz target runs for a few seconds beyond replaying its corpus (new inputs go to a
# scratch folder, so the committed corpus stays as it is). This build compiles libraries and tests in unity
# batches; the g++ build below compiles every file alone, so each still builds with only its own includes.
SAN_BUILD=build/clang
CC=clang CXX=clang++ cmake -S . -B "$SAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only \
    -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DZYR_SANITIZE=ON -DZYR_BUILD_FUZZ=ON -DZYR_UNITY=ON -DZYR_WERROR=ON \
    >/dev/null
zyr_build "$SAN_BUILD"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$SAN_BUILD" -j "$(zyr_jobs)" --output-on-failure

# Each fuzzer uses one core, so as many run at once as there are cores; the first that fails stops the rest.
ROOT=$PWD
FUZZ_SECONDS="${ZYR_FUZZ_SECONDS:-3}"
FUZZ_SCRATCH=$(mktemp -d)
trap 'rm -rf "$FUZZ_SCRATCH"' EXIT
# Runs in the background, in a subshell of its own, so the fuzzer is a direct child that fuzz_stop can end.
fuzz_one() {
    local target=$1 corpus=$2
    mkdir -p "$FUZZ_SCRATCH/$target"
    cd "$FUZZ_SCRATCH"
    "$ROOT/$SAN_BUILD/bin/$target" -max_total_time="$FUZZ_SECONDS" -print_final_stats=0 \
        -artifact_prefix="$FUZZ_SCRATCH/$target-" "$FUZZ_SCRATCH/$target" "$corpus" </dev/null \
        >"$FUZZ_SCRATCH/$target.log" 2>&1 ||
        { echo "Fuzzing $target failed:"; tail -n 60 "$FUZZ_SCRATCH/$target.log"; return 1; }
}
fuzz_stop() {
    local job
    for job in $(jobs -p); do
        pkill -TERM -P "$job" 2>/dev/null || true
        kill "$job" 2>/dev/null || true
    done
    wait || true
    exit 1
}
FUZZ_JOBS=$(zyr_jobs)
fuzz_running=0
while read -r target corpus; do
    if ((fuzz_running >= FUZZ_JOBS)); then
        wait -n || fuzz_stop
        fuzz_running=$((fuzz_running - 1))
    fi
    echo "Fuzzing $target for ${FUZZ_SECONDS}s"
    fuzz_one "$target" "$corpus" &
    fuzz_running=$((fuzz_running + 1))
done <"$SAN_BUILD/fuzz_targets.txt"
while ((fuzz_running > 0)); do
    wait -n || fuzz_stop
    fuzz_running=$((fuzz_running - 1))
done

# Everything with g++, optimised (-O1, which compiles faster than -O2) and without sanitizers: CMake's Release
# flags without -DNDEBUG, so assertions stay on. The benchmarks are compiled here (not run), so they keep building.
PLAIN_BUILD=build/plain
cmake -S . -B "$PLAIN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O1 -DCMAKE_C_FLAGS_RELEASE=-O1 \
    -DZYR_BUILD_BENCH=ON -DZYR_UNITY=OFF -DZYR_WERROR=ON >/dev/null
zyr_build "$PLAIN_BUILD"
ctest --test-dir "$PLAIN_BUILD" -j "$(zyr_jobs)" --output-on-failure
