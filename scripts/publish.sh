#!/usr/bin/env bash
# Writes the directory to upload for a release of the package: the package and its signature,
# and from each earlier release a patch that turns it into this one, with its signature, where
# the patch is much smaller than the package (docs/signing-releases.md, "Publishing patches").
#
#   bash scripts/publish.sh -s KEY -o DIRECTORY [-n NAME] [-l LEVEL] [-p PERCENT] NEW [EARLIER...]
#
#   -s KEY        the minisign secret key; minisign asks for its password once
#   -o DIRECTORY  where to write; it must not exist yet, and appears only when complete
#   -n NAME       the name the package is served under (default: NEW's file name)
#   -l LEVEL      zstd's level for the patches, 1 to 22 (default 19)
#   -p PERCENT    keep a patch only when it is at most this share of the package (default 50)
#
# It writes DIRECTORY/NAME, NAME.minisig, and for each EARLIER whose patch is kept
# NAME.patches/<ID>.zst and <ID>.zst.minisig, where <ID> is the first 16 bytes of the BLAKE2b-512
# hash of EARLIER, in lower-case hexadecimal. Each patch is made with `zstd --patch-from`, and
# decoded again and compared with NEW before anything is signed. When NEW and EARLIER are jars
# (zips that keelpost reads), it also writes NAME.patches/<ID>.zipd and <ID>.zipd.minisig: the
# patch between their expanded forms, made by keelpost-publish (which rebuilds NEW from it and
# compares before it writes it), kept when it is within the share and smaller than the <ID>.zst
# patch, which a client asks for after it. Signatures carry minisign's default trusted comment,
# whose file: is the name each file is served under.
#
# Debian's zstd and minisign, coreutils, and keelpost-publish from this project's build
# (KEELPOST_PUBLISH names it; default build/keelpost-publish), needed only when NEW is a zip.
set -euo pipefail

usage() {
  cat >&2 <<'EOF'
usage: bash scripts/publish.sh -s KEY -o DIRECTORY [-n NAME] [-l LEVEL] [-p PERCENT] NEW [EARLIER...]
  -s KEY        the minisign secret key; minisign asks for its password once
  -o DIRECTORY  where to write; it must not exist yet, and appears only when complete
  -n NAME       the name the package is served under (default: NEW's file name)
  -l LEVEL      zstd's level for the patches, 1 to 22 (default 19)
  -p PERCENT    keep a patch only when it is at most this share of the package (default 50)
EOF
  exit 2
}
die() {
  echo "publish.sh: $*" >&2
  exit 1
}
say() { echo "$*" >&2; }

key= out= name= level=19 percent=50
while getopts 's:o:n:l:p:h' option; do
  case $option in
    s) key=$OPTARG ;;
    o) out=$OPTARG ;;
    n) name=$OPTARG ;;
    l) level=$OPTARG ;;
    p) percent=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ -n "$key" ] && [ -n "$out" ] && [ $# -ge 1 ] || usage
new=$1
shift

for tool in zstd minisign b2sum; do
  command -v "$tool" >/dev/null || die "$tool is missing (apt-get install zstd minisign coreutils)"
done
here=$(cd "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
maker=${KEELPOST_PUBLISH:-$here/../build/keelpost-publish}
[[ $level =~ ^[0-9]+$ ]] && [ "$level" -ge 1 ] && [ "$level" -le 22 ] ||
  die "the level must be a whole number from 1 to 22, not '$level'"
[[ $percent =~ ^[0-9]+$ ]] && [ "$percent" -ge 1 ] && [ "$percent" -le 100 ] ||
  die "the share must be a whole percentage from 1 to 100, not '$percent'"
[ -f "$key" ] || die "no secret key at '$key'"
[ -f "$new" ] || die "'$new' is not a file"
# zstd cannot make a patch to an empty file, and no release is one.
[ -s "$new" ] || die "'$new' is empty"
# A zip ends with its end record (after a comment of at most 64 KiB); only then is there a jar
# patch to make. Its start tells nothing: a launcher script may come before the zip.
is_zip=
tail -c 65557 -- "$new" | LC_ALL=C grep -ca $'PK\x05\x06' >/dev/null && is_zip=1
if [ -n "$is_zip" ] && [ ! -x "$maker" ]; then
  die "'$new' is a zip, and its jar patches need keelpost-publish, which is not at '$maker': build it (cmake --build build) or name it in KEELPOST_PUBLISH"
fi
name=${name:-$(basename -- "$new")}
# The name becomes a file name here and a path segment on the server: one plain segment only.
[[ $name =~ ^[A-Za-z0-9._+-]+$ ]] && [ "$name" != . ] && [ "$name" != .. ] ||
  die "'$name' is not a plain file name (letters, digits, '.', '_', '+', '-')"
for earlier in "$@"; do
  [ -f "$earlier" ] || die "'$earlier' is not a file"
done

out=${out%/}
[ ! -e "$out" ] || die "'$out' exists already: give a directory that does not"
partial=$out.partial
[ ! -e "$partial" ] || die "'$partial' is in the way (left by an interrupted run?): remove it"
mkdir -p -- "$(dirname -- "$out")"
mkdir -- "$partial"
trap 'rm -rf -- "$partial"' EXIT
mkdir -- "$partial/$name.patches"

# BLAKE2b-512 of a file, in hexadecimal.
hash_of() { b2sum -b -- "$1" | cut -c1-128; }
size_of() { stat -c %s -- "$1"; }
# A size as a share of the new package, in tenths of a percent; under 1% in hundredths.
share() {
  local part=$(($1 * 10000 / new_size))
  if [ "$part" -lt 100 ]; then
    printf '0.%02d%%' "$part"
  else
    echo "$((part / 100)).$((part % 100 / 10))%"
  fi
}

cp -- "$new" "$partial/$name"
new_hash=$(hash_of "$new")
new_size=$(size_of "$new")
ultra=()
[ "$level" -le 19 ] || ultra=(--ultra)
check=$partial/check
to_sign=("$partial/$name")
declare -A seen=()
for earlier in "$@"; do
  hash=$(hash_of "$earlier")
  id=${hash:0:32}
  if [ "$hash" = "$new_hash" ]; then
    say "left out $earlier: it is the new release itself"
    continue
  fi
  if [ -n "${seen[$id]:-}" ]; then
    say "left out $earlier: the same file as ${seen[$id]}"
    continue
  fi
  seen[$id]=$earlier
  patch=$partial/$name.patches/$id.zst
  zstd -qq "-$level" "${ultra[@]}" --patch-from="$earlier" -o "$patch" -- "$new" ||
    die "zstd could not make the patch from '$earlier'"
  # The patch must give back exactly the new release before it is signed.
  zstd -qq -d --long=31 --patch-from="$earlier" -o "$check" -- "$patch" ||
    die "the patch from '$earlier' does not decode"
  [ "$(hash_of "$check")" = "$new_hash" ] || die "the patch from '$earlier' decodes to another file"
  rm -f -- "$check"
  size=$(size_of "$patch")
  kept_size=
  if [ $((size * 100)) -gt $((new_size * percent)) ]; then
    rm -f -- "$patch"
    say "left out $earlier: its patch would be $size bytes, $(share "$size") of the package (over $percent%)"
  else
    to_sign+=("$patch")
    kept_size=$size
    say "patch from $earlier: $id.zst, $size bytes, $(share "$size") of the package's $new_size"
  fi
  [ -n "$is_zip" ] || continue
  jar_patch=$partial/$name.patches/$id.zipd
  status=0
  "$maker" jar-patch -l "$level" "$earlier" "$new" "$jar_patch" 2>"$check" || status=$?
  why=$(cat -- "$check")
  rm -f -- "$check"
  if [ "$status" = 3 ]; then
    say "no jar patch from $earlier: ${why#no jar patch: }"
    continue
  fi
  [ "$status" = 0 ] || die "keelpost-publish could not make the jar patch from '$earlier': $why"
  size=$(size_of "$jar_patch")
  if [ $((size * 100)) -gt $((new_size * percent)) ]; then
    rm -f -- "$jar_patch"
    say "left out the jar patch from $earlier: $size bytes, $(share "$size") of the package (over $percent%)"
  elif [ -n "$kept_size" ] && [ "$size" -ge "$kept_size" ]; then
    rm -f -- "$jar_patch"
    say "left out the jar patch from $earlier: $size bytes, no smaller than its $id.zst"
  else
    to_sign+=("$jar_patch")
    say "jar patch from $earlier: $id.zipd, $size bytes, $(share "$size") of the package's $new_size"
  fi
done
rmdir -- "$partial/$name.patches" 2>/dev/null || true

# One signing run for every file, so that minisign asks for the password once.
minisign -S -s "$key" -m "${to_sign[@]}" >/dev/null || die "minisign could not sign"
# A web server's account must be able to read everything; nothing here is secret.
chmod -R a+rX -- "$partial"
mv -- "$partial" "$out"
trap - EXIT
if [ -d "$out/$name.patches" ]; then
  say "wrote $out: upload $name.patches/ first, then $name.minisig, then $name"
else
  say "wrote $out (no patch kept): upload $name.minisig, then $name"
fi
