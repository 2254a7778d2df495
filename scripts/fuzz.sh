#!/bin/sh
# The libFuzzer targets of the URL and command-line parsers, the patch decoders and the zip reader:
# configures a clang build with KEELPOST_FUZZ (address and undefined-behaviour sanitizers), builds
# them and runs one.
#   scripts/fuzz.sh [seconds] [target]      builds, then runs the target ("url", the default,
#                                           "args", "patch", "zip" or "jar") for that long
#                                           (default 60 s)
#   scripts/fuzz.sh build                   only builds the targets
#   scripts/fuzz.sh run [seconds] [target]  only runs one, already built
# Exits non-zero when the build fails or the fuzzer finds a fault. The build goes to build-fuzz/
# (KEELPOST_FUZZ_DIR overrides, CXX_FUZZ names the compiler); each target keeps its corpus and
# any crash input in corpus-<target>/ and artifacts-<target>/ there.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${KEELPOST_FUZZ_DIR:-$root/build-fuzz}

build() {
  cmake -S "$root" -B "$out" -G Ninja -DCMAKE_CXX_COMPILER="${CXX_FUZZ:-clang++}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEELPOST_FUZZ=ON -DKEELPOST_BUILD_TESTS=OFF \
    -DKEELPOST_WERROR=ON >/dev/null
  cmake --build "$out" -j"${JOBS:-2}" --target url_fuzz args_fuzz patch_fuzz zip_fuzz jar_fuzz \
    keelpost-publish
}

run() {
  seconds=${1:-60}
  target=${2:-url}
  case $target in
    url | args | patch | zip | jar) ;;
    *)
      echo "fuzz.sh: unknown target '$target' (url, args, patch, zip or jar)" >&2
      exit 2
      ;;
  esac
  corpus=$out/corpus-$target
  mkdir -p "$corpus" "$out/artifacts-$target"
  set -- "$corpus"
  if [ "$target" = url ]; then
    # The conformance inputs seed the URL corpus, one file each, ending in the byte that tells
    # the target there is no base (FuzzedDataProvider takes its bool from the last byte).
    seeds=$out/seeds-url
    mkdir -p "$seeds"
    python3 - "$root/tests/data/urltestdata.json" "$seeds" <<'PY'
import json, os, sys
entries = json.load(open(sys.argv[1], encoding="utf-8"))
for i, entry in enumerate(e for e in entries if isinstance(e, dict)):
    with open(os.path.join(sys.argv[2], "conformance-%04d" % i), "wb") as f:
        f.write(entry["input"].encode("utf-8", "surrogatepass") + b"\x00")
PY
    set -- "$@" "$seeds"
  fi
  max_len=4096
  if [ "$target" = patch ]; then
    # Real patches seed the patch corpus: small releases and their successors (pieces changed,
    # inserted, removed), patched by Debian's zstd at several levels, each in the target's form:
    # base length (2 bytes), limit (3), piece size (1), the base, the patch.
    seeds=$out/seeds-patch
    rm -rf "$seeds"
    mkdir -p "$seeds"
    python3 - "$seeds" <<'PY'
import os, random, subprocess, sys, tempfile
out = sys.argv[1]
rng = random.Random(28)
with tempfile.TemporaryDirectory() as work:
    for i in range(6):
        words = [bytes(rng.choice(b"abcdefgh") for _ in range(rng.randint(2, 9))) for _ in range(40)]
        base = b" ".join(rng.choice(words) for _ in range(rng.randint(100, 400)))[:2000]
        at = rng.randrange(len(base))
        new = base[:at] + rng.randbytes(rng.randint(0, 50)) + base[at + rng.randint(0, 60):]
        if not new:
            new = b"x"
        for name, data in (("base", base), ("new", new)):
            with open(os.path.join(work, name), "wb") as f:
                f.write(data)
        level = ["-1", "-3", "-19"][i % 3]
        patch = subprocess.run(["zstd", "-q", "-c", level, "--patch-from=base", "new"], cwd=work,
                               check=True, capture_output=True).stdout
        limit = len(new) + (0 if i % 2 else 100)
        head = len(base).to_bytes(2, "little") + limit.to_bytes(3, "little") + bytes([i * 40])
        with open(os.path.join(out, f"patch-{i}"), "wb") as f:
            f.write(head + base + patch)
PY
    set -- "$@" "$seeds"
    max_len=8192
  fi
  if [ "$target" = zip ]; then
    # The tests' small jars seed the zip corpus: every layout the reader takes.
    seeds=$out/seeds-zip
    rm -rf "$seeds"
    python3 -B -W ignore "$root/tests/zip/make_zips.py" "$seeds"
    rm -rf "$seeds/plain.d" "$seeds/made"
    set -- "$@" "$seeds"
    max_len=32768
  fi
  if [ "$target" = jar ]; then
    # Jar patches between the tests' jars, made by keelpost-publish, seed the jar corpus, each in
    # the target's form: the installed jar's length (2 bytes), the limit (3), the jar, the patch.
    seeds=$out/seeds-jar
    rm -rf "$seeds" "$out/jars"
    mkdir -p "$seeds"
    python3 -B -W ignore "$root/tests/zip/make_zips.py" "$out/jars"
    for pair in plain:next next:plain plain:streamed streamed:prefixed twins:plain; do
      from=$out/jars/${pair%%:*}.jar
      to=$out/jars/${pair##*:}.jar
      rm -f "$out/jars/patch"
      "$out/keelpost-publish" jar-patch -l 3 "$from" "$to" "$out/jars/patch" 2>/dev/null
      python3 - "$from" "$to" "$out/jars/patch" "$seeds/${pair%%:*}-${pair##*:}" <<'PY'
import os, sys
installed, release, patch = (open(p, "rb").read() for p in sys.argv[1:4])
seed = sys.argv[4]
head = len(installed).to_bytes(2, "little") + (len(release) + 10).to_bytes(3, "little")
with open(seed, "wb") as f:
    f.write(head + installed + patch)
PY
    done
    set -- "$@" "$seeds"
    max_len=65536
  fi
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ASAN_OPTIONS=detect_leaks=1 \
    "$out/tests/fuzz/${target}_fuzz" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/artifacts-$target/" "$@"
}

case ${1:-} in
  build) build ;;
  run)
    shift
    run "$@"
    ;;
  *)
    build
    run "$@"
    ;;
esac
