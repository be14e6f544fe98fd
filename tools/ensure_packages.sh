#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing.
# Sourced by run.sh and test.sh.
set -euo pipefail

ZYR_PACKAGES=(
    g++ cmake ninja-build pkg-config mold
    libgtest-dev libgmock-dev libbenchmark-dev libabsl-dev libeigen3-dev
    libboost-context-dev libtbb-dev libmimalloc-dev libjemalloc-dev
    zlib1g-dev libssl-dev libjansson-dev clang libsdl2-dev fonts-dejavu-core
    python3 python3-websockets nodejs node-ws liburiparser-dev openssl gnutls-bin
    libgoogle-perftools-dev rapidjson-dev libsimdjson-dev libenet-dev libcal3d12-dev
    libbullet-dev liblua5.4-dev libimgui-dev
    libegl-dev libgl-dev libgl1-mesa-dri xvfb imagemagick glslang-tools libsamplerate0-dev libsox-dev libcgal-dev
    libvorbis-dev libogg-dev libvorbisidec-dev libstb-dev libopenal-dev openexr libopenexr-dev libglm-dev
    libkissfft-dev
)

zyr_missing_packages() {
    local missing=()
    for pkg in "${ZYR_PACKAGES[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$pkg")
        fi
    done
    echo "${missing[@]:-}"
}

zyr_ensure_packages() {
    local missing
    missing=$(zyr_missing_packages)
    if [[ -z "${missing// /}" ]]; then
        return 0
    fi
    echo "Installing missing packages: $missing"
    # As root apt-get runs directly; otherwise through sudo, which must exist. The variable goes on the command
    # line, because sudo does not pass the caller's environment on.
    local run=(env DEBIAN_FRONTEND=noninteractive)
    if [[ $(id -u) -ne 0 ]]; then
        if ! command -v sudo >/dev/null 2>&1; then
            echo "error: these packages are missing and sudo is not installed to install them:" >&2
            echo "    $missing" >&2
            echo "Install them as root: DEBIAN_FRONTEND=noninteractive apt-get install -y $missing" >&2
            return 1
        fi
        run=(sudo DEBIAN_FRONTEND=noninteractive)
    fi
    "${run[@]}" apt-get update -qq
    # shellcheck disable=SC2086
    "${run[@]}" apt-get install -y -qq --no-install-recommends $missing
}

zyr_jobs() {
    nproc 2>/dev/null || echo 2
}
