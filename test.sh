#!/usr/bin/env bash
# Installs what is missing, runs the task kernel's and allocators' tests under
# ThreadSanitizer, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test, then builds everything once
# more optimised and without sanitizers (assertions on) and runs every test
# again. Warnings are errors in every build.
set -euo pipefail
cd "$(dirname "$0")"
source tools/ensure_packages.sh
zyr_ensure_packages

# The task kernel's and the allocators' tests again under ThreadSanitizer; this build makes only their binaries.
TSAN_BUILD=build/tsan
cmake -S . -B "$TSAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZYR_TSAN=ON -DZYR_WERROR=ON >/dev/null
ninja -C "$TSAN_BUILD" -j "$(zyr_jobs)" task_kernel_tsan_tests memory_tests physics_dispatch_tsan_tests broadcast_tsan_tests
TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}" \
    ctest --test-dir "$TSAN_BUILD" -R '^(task_kernel_tsan_tests|memory_tests|physics_dispatch_tsan_tests|broadcast_tsan_tests)$' --output-on-failure

BUILD=build/asan
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZYR_SANITIZE=ON -DZYR_WERROR=ON >/dev/null
ninja -C "$BUILD" -j "$(zyr_jobs)"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$BUILD" -j "$(zyr_jobs)" --output-on-failure

# The optimised build without sanitizers: CMake's Release flags without -DNDEBUG, so assertions stay on.
PLAIN_BUILD=build/plain
cmake -S . -B "$PLAIN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O2 -DCMAKE_C_FLAGS_RELEASE=-O2 \
    -DZYR_WERROR=ON >/dev/null
ninja -C "$PLAIN_BUILD" -j "$(zyr_jobs)"
ctest --test-dir "$PLAIN_BUILD" -j "$(zyr_jobs)" --output-on-failure
