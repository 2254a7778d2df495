#!/usr/bin/env bash
# Configures and builds keelpost and its tests into build/ (or $BUILD_DIR): a Release build, the
# one users get, with warnings as errors. Further arguments go to CMake (a later
# -DCMAKE_BUILD_TYPE=... wins).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEELPOST_WERROR=ON "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
