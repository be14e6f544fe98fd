#!/usr/bin/env bash
# Installs what is missing, builds the client and its platform modules optimised, and runs the client.
set -euo pipefail
cd "$(dirname "$0")"
source tools/ensure_packages.sh
zyr_ensure_packages

BUILD=build/release
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZYR_BUILD_TESTS=OFF -DZYR_BUILD_BENCH=OFF >/dev/null
# The client target brings its platform modules with it.
ninja -C "$BUILD" -j "$(zyr_jobs)" qorclient

exec "$BUILD/bin/qorclient" -synthetic_test "$@"
