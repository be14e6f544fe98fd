#!/usr/bin/env bash
# Runs the tests labelled long (whole scenes, matches, soaks), which ./test.sh leaves out, in the sanitizer build
# that ./test.sh makes (build/clang, clang with AddressSanitizer and UndefinedBehaviorSanitizer). Only the programs
# those tests run are built. Arguments are passed on to ctest (for example -R physics).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/ensure_packages.sh
zyr_ensure_packages
source tools/ci/builds.sh

BUILD=build/clang
zyr_configure_sanitizer_build "$BUILD"
# The targets are the programs in the build's bin folder that the long tests' commands name (a test binary, or the
# programs a test script is handed).
mapfile -t targets < <(ctest --test-dir "$BUILD" -L long --show-only=json-v1 | python3 -c '
import json, os, sys
bin_folder = os.path.realpath(sys.argv[1]) + os.sep
names = set()
for test in json.load(sys.stdin)["tests"]:
    for word in test.get("command", []):
        if os.path.realpath(word).startswith(bin_folder):
            names.add(os.path.basename(word))
print("\n".join(sorted(names)))' "$BUILD/bin")
if ((${#targets[@]} == 0)) || [[ -z "${targets[0]}" ]]; then
    echo "No test is labelled long."
    exit 0
fi
zyr_build "$BUILD" "${targets[@]}"
zyr_export_sanitizer_options
ctest --test-dir "$BUILD" -L long -j "$(zyr_jobs)" --output-on-failure "$@"
