#!/usr/bin/env bash
# The build steps that test.sh and tools/long_tests.sh share. Sourced from the repository's root, after
# tools/ensure_packages.sh (for zyr_jobs).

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

# Configures <dir> as the build of everything with clang under AddressSanitizer and UndefinedBehaviorSanitizer,
# the libFuzzer targets included, in unity batches. It keeps line tables only (-gline-tables-only): stack traces
# show every frame's file and line, and objects and links are far smaller than with full debug information.
zyr_configure_sanitizer_build() {
    CC=clang CXX=clang++ cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DZYR_SANITIZE=ON \
        -DZYR_BUILD_FUZZ=ON -DZYR_UNITY=ON -DZYR_WERROR=ON >/dev/null
}

# The sanitizers' options for the tests of that build, unless the caller set them: a use of a returned
# function's locals (a fixture outliving a test body's object) is caught too.
zyr_export_sanitizer_options() {
    export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1}"
    export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
}
