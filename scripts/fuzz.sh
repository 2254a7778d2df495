#!/bin/sh
# Builds one libFuzzer target with clang (address and undefined-behaviour sanitizers) and runs it
# for a bounded time.
#   scripts/fuzz.sh [seconds] [target]   seconds default 60; target "url" (default) or "args";
#                                        exits non-zero when the fuzzer finds a fault
# Build output, corpus and any crash input go to build-fuzz/ for the URL target and to
# build-fuzz-<target>/ for the others (KEELPOST_FUZZ_DIR overrides).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
target=${2:-url}
case $target in
  url)
    default_out=$root/build-fuzz
    sources="$root/src/platform/url.cpp $root/src/platform/url_idna_posix.cpp"
    sources="$sources $root/src/platform/utf8.cpp"
    libraries=-licuuc
    ;;
  args)
    default_out=$root/build-fuzz-args
    sources="$root/src/platform/args.cpp $root/src/platform/utf8.cpp $root/src/output.cpp"
    sources="$sources $root/src/platform/terminal.cpp $root/src/platform/terminal_posix.cpp"
    libraries=
    ;;
  *)
    echo "fuzz.sh: unknown target '$target' (url or args)" >&2
    exit 2
    ;;
esac
out=${KEELPOST_FUZZ_DIR:-$default_out}
cxx=${CXX_FUZZ:-clang++}
mkdir -p "$out/corpus" "$out/artifacts"

flags="-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined"
flags="$flags -fno-sanitize-recover=all -Wall -Wextra -Werror -I$root/src"
version=$(sed -n 's/^project(keelpost VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
flags="$flags -DKEELPOST_VERSION=\"$version\""
# shellcheck disable=SC2086
$cxx $flags -o "$out/${target}_fuzz" "$root/tests/fuzz/${target}_fuzz.cpp" $sources $libraries

# Seed the URL corpus with the conformance inputs when they are at hand (one file per input,
# with the leading byte that tells the target there is no base).
data="$root/../shared/conformance/urltestdata.json"
if [ "$target" = url ] && [ -f "$data" ] && command -v python3 >/dev/null 2>&1; then
  python3 - "$data" "$out/corpus" <<'PY'
import json, sys, os
cases = [c for c in json.load(open(sys.argv[1], encoding="utf-8")) if isinstance(c, dict)]
for i, c in enumerate(cases):
    data = c["input"].encode("utf-8", "replace")
    # FuzzedDataProvider takes its bool from the last byte: 0 means no base.
    with open(os.path.join(sys.argv[2], "conformance-%04d" % i), "wb") as f:
        f.write(data + b"\x00")
PY
fi

UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
ASAN_OPTIONS=detect_leaks=1 \
  "$out/${target}_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$out/artifacts/" "$out/corpus"
