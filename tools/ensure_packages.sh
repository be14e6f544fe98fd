#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing.
# Sourced by run.sh and test.sh.
set -euo pipefail

ZYR_PACKAGES=(
    g++ cmake ninja-build pkg-config
    libgtest-dev libgmock-dev libbenchmark-dev libabsl-dev libeigen3-dev
    libboost-context-dev libtbb-dev libmimalloc-dev libjemalloc-dev
    zlib1g-dev libssl-dev libjansson-dev clang libsdl2-dev
    python3 python3-websockets nodejs node-ws liburiparser-dev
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
    local sudo=""
    if [[ $(id -u) -ne 0 ]]; then
        sudo="sudo"
    fi
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq
    # shellcheck disable=SC2086
    $sudo apt-get install -y -qq --no-install-recommends $missing
}

zyr_jobs() {
    nproc 2>/dev/null || echo 2
}
