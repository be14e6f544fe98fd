#!/usr/bin/env bash
# Installs what is missing, runs the task kernel's and allocators' tests under
# ThreadSanitizer (g++), builds everything with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test and each fuzz target for a few
# seconds, then builds everything with g++, optimised and without sanitizers
# (assertions on), the benchmarks included, and runs every test again. Warnings
# are errors in every build. Tests labelled long (whole scenes, matches, soaks)
# are left out of every run: tools/long_tests.sh runs them.
set -euo pipefail
cd "$(dirname "$0")"
source tools/ensure_packages.sh
zyr_ensure_packages
source tools/ci/builds.sh

# The sanitizer builds keep line tables only (-gline-tables-only, -g1): stack traces show every frame's file and
# line, and objects and links are far smaller than with full debug information.
# The threaded tests again under ThreadSanitizer (task kernel, allocators, physics, broadcaster, environment, engine
# with a hundred models driving physics chains through its scene steps, sound engine, match server, culling, VR
# submission); this build makes only their binaries, listed once in TSAN_TESTS.
TSAN_BUILD=build/tsan
cmake -S . -B "$TSAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
    -DZYR_TSAN=ON -DZYR_UNITY=ON -DZYR_WERROR=ON >/dev/null
TSAN_TESTS=(task_kernel_tsan_tests memory_tests physics_tsan_tests broadcast_tsan_tests qorenv_tsan_tests engine_tsan_tests
    soundengine_tsan_tests qorserver_tsan_tests io_cull_tests vr_tests gs_scene_tasks_tsan_tests qorclient_tsan_tests qorreplay_tsan_tests
    gs_instance_tests features_skinning_tests gs_lighting_tests
    gs_particle_renderer_tests gs_particle_system_tests gs_particle_instance_tests)
zyr_build "$TSAN_BUILD" "${TSAN_TESTS[@]}"
TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}" \
    ctest --test-dir "$TSAN_BUILD" -LE long -R "^($(IFS='|'; echo "${TSAN_TESTS[*]}"))\$" --output-on-failure

# Everything with clang under AddressSanitizer and UndefinedBehaviorSanitizer, the libFuzzer targets included;
# every test runs, then each fuzz target runs for a few seconds beyond replaying its corpus (new inputs go to a
# scratch folder, so the committed corpus stays as it is). This build compiles libraries and tests in unity
# batches; the g++ build below compiles every library file alone, so each still builds with only its own includes,
# and its test code (most of a build's time) in unity batches.
SAN_BUILD=build/clang
zyr_configure_sanitizer_build "$SAN_BUILD"
zyr_build "$SAN_BUILD"

zyr_export_sanitizer_options
ctest --test-dir "$SAN_BUILD" -LE long -j "$(zyr_jobs)" --output-on-failure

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
    -DZYR_BUILD_BENCH=ON -DZYR_UNITY=OFF -DZYR_UNITY_TESTS=ON -DZYR_WERROR=ON >/dev/null
zyr_build "$PLAIN_BUILD"
ctest --test-dir "$PLAIN_BUILD" -LE long -j "$(zyr_jobs)" --output-on-failure
