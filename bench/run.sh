#!/usr/bin/env bash
# Throughput, CPU and memory of `keelpost -u` against Debian's curl, on a local HTTPS update
# server in a private namespace. Not part of the test run: a full run takes several minutes.
#
#   bash bench/run.sh            100 MiB and 1 GiB packages, 5 alternating rounds each
#   bash bench/run.sh --smoke    a 4 MiB package, 1 round: proves the bench works
#   bash bench/run.sh --help     further options
#   bash bench/run.sh --patches  the size of a patch between real consecutive releases of large
#                                jars (bench/releases.py; fetched once into the cache)
#   bash bench/run.sh --patched  a patched update and a resumed download against the whole signed
#                                download, on those pairs published with scripts/publish.sh:
#                                bytes on the wire, wall time on a 50 Mbit/s link, CPU and memory,
#                                a cut download resumed (bench/patched.py; --patched --smoke: a
#                                small pair made in place, one round; --patched --help)
#   bash bench/run.sh --release-day  a fleet of installations behind each documented cache while
#                                a release is published: bytes from the origin and the cache, how
#                                the runs ended (bench/release_day.py; --release-day --smoke: 20
#                                installations; --release-day --help)
#
# Builds keelpost into build-bench/ (or $BUILD_DIR), and again with a trusted key into
# build-bench-signed/ (--patched: only the latter), leaving the shared build/ alone. Random
# packages are generated once into $KEELPOST_BENCH_CACHE (default ~/.cache/keelpost-bench); the
# downloads are written to a scratch folder beside them, so both clients use one filesystem.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = --patches ]; then
  shift
  bash scripts/install-missing.sh zstd
  command -v npm >/dev/null || bash scripts/install-missing.sh npm
  exec python3 -B bench/releases.py "$@"
fi

# The modes that need only the build with a key: bench/patched.py, bench/release_day.py.
mode=
case "${1:-}" in
  --patched) mode=patched; shift ;;
  --release-day) mode=release_day; shift ;;
esac

# /usr/bin/time -v measures each run; curl is the baseline.
bash scripts/deps.sh time curl coreutils
# The real releases come from the npm registry (not needed for the small pair of --smoke).
if [ "$mode" = patched ] && [[ " $* " != *" --smoke "* ]]; then
  command -v npm >/dev/null || bash scripts/install-missing.sh npm
fi

build=${BUILD_DIR:-build-bench}
[ -n "$mode" ] || BUILD_DIR=$build bash scripts/build.sh -DKEELPOST_BUILD_TESTS=OFF >/dev/null
# The same program built with a trusted key (made once), against packages signed with it: what
# checking signatures costs, in the same rounds.
signed=$build-signed
mkdir -p "$signed/key"
if [ ! -f "$signed/key/bench.key" ] || [ ! -f "$signed/key/bench.pub" ]; then
  minisign -G -W -f -p "$signed/key/bench.pub" -s "$signed/key/bench.key" </dev/null >/dev/null
fi
BUILD_DIR=$signed bash scripts/build.sh -DKEELPOST_BUILD_TESTS=OFF \
  -DKEELPOST_TRUSTED_KEYS="$(sed -n 2p "$signed/key/bench.pub")" >/dev/null
if [ -n "$mode" ]; then
  exec env KEELPOST_SIGNED_BIN="$PWD/$signed/keelpost" \
    KEELPOST_SIGNING_KEY="$PWD/$signed/key/bench.key" python3 -B "bench/$mode.py" "$@"
fi
exec env KEELPOST_BIN="$PWD/$build/keelpost" KEELPOST_SIGNED_BIN="$PWD/$signed/keelpost" \
  KEELPOST_SIGNING_KEY="$PWD/$signed/key/bench.key" python3 -B bench/bench.py "$@"
