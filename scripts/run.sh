#!/usr/bin/env bash
# Installs what is missing, builds, and runs keelpost.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
"${BUILD_DIR:-build}/keelpost" --help
