#!/usr/bin/env bash
# Throughput, CPU and memory of `keelpost -u` against Debian's curl, on a local HTTPS update
# server in a private namespace. Not part of the test run: a full run takes several minutes.
#
#   bash bench/run.sh            100 MiB and 1 GiB packages, 5 alternating rounds each
#   bash bench/run.sh --smoke    a 4 MiB package, 1 round: proves the bench works
#   bash bench/run.sh --help     further options
#
# Builds keelpost into build-bench/ (or $BUILD_DIR), leaving the shared build/ alone. Random
# packages are generated once into $KEELPOST_BENCH_CACHE (default ~/.cache/keelpost-bench); the
# downloads are written to a scratch folder beside them, so both clients use one filesystem.
set -euo pipefail
cd "$(dirname "$0")/.."

# /usr/bin/time -v measures each run; curl is the baseline.
bash scripts/deps.sh time curl coreutils

build=${BUILD_DIR:-build-bench}
BUILD_DIR=$build bash scripts/build.sh -DKEELPOST_BUILD_TESTS=OFF >/dev/null
exec env KEELPOST_BIN="$PWD/$build/keelpost" python3 -B bench/bench.py "$@"
