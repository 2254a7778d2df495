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
# decoded again and compared with NEW before anything is signed. Signatures carry minisign's
# default trusted comment, whose file: is the name each file is served under.
#
# Debian's zstd and minisign, and coreutils, only.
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
[[ $level =~ ^[0-9]+$ ]] && [ "$level" -ge 1 ] && [ "$level" -le 22 ] ||
  die "the level must be a whole number from 1 to 22, not '$level'"
[[ $percent =~ ^[0-9]+$ ]] && [ "$percent" -ge 1 ] && [ "$percent" -le 100 ] ||
  die "the share must be a whole percentage from 1 to 100, not '$percent'"
[ -f "$key" ] || die "no secret key at '$key'"
[ -f "$new" ] || die "'$new' is not a file"
# zstd cannot make a patch to an empty file, and no release is one.
[ -s "$new" ] || die "'$new' is empty"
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
  tenths=$((size * 1000 / new_size))
  share="$((tenths / 10)).$((tenths % 10))%"
  if [ $((size * 100)) -gt $((new_size * percent)) ]; then
    rm -f -- "$patch"
    say "left out $earlier: its patch would be $size bytes, $share of the package (over $percent%)"
    continue
  fi
  to_sign+=("$patch")
  say "patch from $earlier: $id.zst, $size bytes, $share of the package's $new_size"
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
