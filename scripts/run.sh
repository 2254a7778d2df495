#!/usr/bin/env bash
# Installs what is missing, builds, and runs keelpost against a local update server: a
# migration, a package download, an up-to-date check, and the next release as a patch (as root:
# it uses a private namespace). The demo signs its releases: it makes a minisign key pair once
# (build-demo/demo-keys), builds into build-demo/ trusting that key, publishes two releases with
# scripts/publish.sh and serves every file with its signature. The project's default build
# setting stays without keys.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${BUILD_DIR:-build-demo}
keys=$build/demo-keys
mkdir -p "$keys"
if [ ! -f "$keys/demo.key" ] || [ ! -f "$keys/demo.pub" ]; then
  minisign -G -W -f -p "$keys/demo.pub" -s "$keys/demo.key" </dev/null >/dev/null
fi
BUILD_DIR=$build bash scripts/build.sh -DKEELPOST_TRUSTED_KEYS="$(sed -n 2p "$keys/demo.pub")"
build=$(cd "$build" && pwd)
"$build/keelpost" --version
KEELPOST_BIN="$build/keelpost" KEELPOST_BUILD_DIR="$build" \
  KEELPOST_UPDATE_ORIGIN="$(sed -n 's/^KEELPOST_UPDATE_ORIGIN:STRING=//p' "$build/CMakeCache.txt")" \
  KEELPOST_DEMO_KEY="$build/demo-keys/demo.key" \
  /usr/bin/python3 -B scripts/demo.py
