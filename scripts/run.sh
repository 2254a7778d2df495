#!/usr/bin/env bash
# Installs what is missing, builds, and runs keelpost against a local update server: a
# migration, a package download and an up-to-date check (as root: it uses a private namespace).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
build=$(cd "${BUILD_DIR:-build}" && pwd)
"$build/keelpost" --version
KEELPOST_BIN="$build/keelpost" KEELPOST_BUILD_DIR="$build" \
  KEELPOST_UPDATE_ORIGIN="$(sed -n 's/^KEELPOST_UPDATE_ORIGIN:STRING=//p' "$build/CMakeCache.txt")" \
  /usr/bin/python3 -B scripts/demo.py
