#!/usr/bin/env bash
# Builds the archive and graphics tools, writes the engine's pass assets and
# the program's default data tree: the
# engine's own archive "engine_assets", described by data/engine_assets.txt,
# under _data/5802625681 (the data build folder that the program derives from
# its data root "_data"). The files it writes are committed, so the program
# finds its data with no manual step; run this after changing the description
# or its data files, and commit what changes under _data/.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/ensure_packages.sh
zyr_ensure_packages

BUILD=${ZYR_DATA_TOOL_BUILD:-build/data_tool}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZYR_BUILD_TESTS=OFF >/dev/null
ninja -C "$BUILD" -j "$(zyr_jobs)" zyr_archive_tool zyr_gfx_tool zyr_physics_tool zyr_scene_tool
mkdir -p data/engine_assets/pass
"$BUILD/bin/zyr_gfx_tool" engine-pass-assets data/engine_assets/pass
"$BUILD/bin/zyr_archive_tool" data/engine_assets.txt --root _data/5802625681
mkdir -p data/game_assets
"$BUILD/bin/zyr_physics_tool" arena-assets data/game_assets
"$BUILD/bin/zyr_scene_tool" model-assets data/game_assets
"$BUILD/bin/zyr_archive_tool" data/game_assets.txt --root _data/5802625681
