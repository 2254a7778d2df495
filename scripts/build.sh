#!/usr/bin/env bash
# Configures and builds keelpost and its tests into build/ (or $BUILD_DIR), warnings as errors;
# further arguments go to CMake.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEELPOST_WERROR=ON "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
