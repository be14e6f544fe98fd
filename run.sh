#!/usr/bin/env bash
# Installs what is missing, builds an optimised build and runs the client.
set -euo pipefail
cd "$(dirname "$0")"
source tools/ensure_packages.sh
zyr_ensure_packages

BUILD=build/release
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZYR_BUILD_TESTS=OFF -DZYR_BUILD_BENCH=ON >/dev/null
ninja -C "$BUILD" -j "$(zyr_jobs)"

if [[ -x "$BUILD/bin/qorclient" ]]; then
    exec "$BUILD/bin/qorclient" -synthetic_test "$@"
fi
echo "Built in $BUILD (the client program is not part of the build yet)."
