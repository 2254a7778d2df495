#!/bin/sh
# Builds the URL parser's libFuzzer target with clang (address and undefined-behaviour
# sanitizers) and runs it for a bounded time.
#   scripts/fuzz.sh [seconds]        default 60; exits non-zero when the fuzzer finds a fault
# Build output, corpus and any crash input go to build-fuzz/ (KEELPOST_FUZZ_DIR overrides).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
out=${KEELPOST_FUZZ_DIR:-$root/build-fuzz}
cxx=${CXX_FUZZ:-clang++}
mkdir -p "$out/corpus" "$out/artifacts"

flags="-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined"
flags="$flags -fno-sanitize-recover=all -Wall -Wextra -Werror -I$root/src"
# shellcheck disable=SC2086
$cxx $flags -o "$out/url_fuzz" \
  "$root/tests/fuzz/url_fuzz.cpp" "$root/src/platform/url.cpp" \
  "$root/src/platform/url_idna_posix.cpp" -licuuc

# Seed the corpus with the conformance inputs when they are at hand (one file per input, with
# the leading byte that tells the target there is no base).
data="$root/../shared/conformance/urltestdata.json"
if [ -f "$data" ] && command -v python3 >/dev/null 2>&1; then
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
  "$out/url_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$out/artifacts/" "$out/corpus"
