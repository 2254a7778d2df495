#!/usr/bin/env bash
# Writes the freshness statement for the packages served from a directory, and its signature:
# keelpost-freshness.txt, one line for each *.jar file in DIRECTORY ("/<name> <BLAKE2b-512 in
# hexadecimal>"), and keelpost-freshness.txt.minisig, signed with the statement's own key, whose
# trusted comment carries the signing time, the file name and when the statement expires
# (docs/signing-releases.md, "The freshness statement"). Meant to run every day from cron, with
# the online key that signs nothing else.
#
#   bash scripts/freshness.sh -s KEY [-d DAYS] [-o OUTPUT] DIRECTORY
#
#   -s KEY      the statement's minisign secret key (made with `minisign -G -W`, no password, for
#               cron; minisign asks for the password of a key that has one)
#   -d DAYS     how long the statement holds, 1 to 366 days (default 7)
#   -o OUTPUT   where to write the two files (default: DIRECTORY itself)
#
# Each file is written under a temporary name beside its place and renamed into place, the
# signature first, so that a web server never serves half a file. A name that cannot be a plain
# URL path segment is left out, and said so.
#
# Debian's minisign and coreutils only.
set -euo pipefail

usage() {
  cat >&2 <<'EOF'
usage: bash scripts/freshness.sh -s KEY [-d DAYS] [-o OUTPUT] DIRECTORY
  -s KEY      the statement's minisign secret key (no password, for cron)
  -d DAYS     how long the statement holds, 1 to 366 days (default 7)
  -o OUTPUT   where to write keelpost-freshness.txt and its .minisig (default: DIRECTORY)
EOF
  exit 2
}
die() {
  echo "freshness.sh: $*" >&2
  exit 1
}

key= days=7 out=
while getopts 's:d:o:h' option; do
  case $option in
    s) key=$OPTARG ;;
    d) days=$OPTARG ;;
    o) out=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ -n "$key" ] && [ $# -eq 1 ] || usage
directory=${1%/}
out=${out:-$directory}

for tool in minisign b2sum; do
  command -v "$tool" >/dev/null || die "$tool is missing (apt-get install minisign coreutils)"
done
[[ $days =~ ^[1-9][0-9]*$ ]] && [ "$days" -le 366 ] ||
  die "the validity must be a whole number of days from 1 to 366, not '$days'"
[ -f "$key" ] || die "no secret key at '$key'"
[ -d "$directory" ] || die "'$directory' is not a directory"
[ -d "$out" ] || die "'$out' is not a directory"

name=keelpost-freshness.txt
text=$out/.$name.partial
signature=$out/.$name.minisig.partial
trap 'rm -f -- "$text" "$signature" "$text.minisig"' EXIT
rm -f -- "$text" "$signature" "$text.minisig"
: >"$text"
count=0
shopt -s nullglob
for package in "$directory"/*.jar; do
  [ -f "$package" ] || continue
  base=$(basename -- "$package")
  # The line names the package by its URL path, which a plain segment is as it stands.
  if ! [[ $base =~ ^[A-Za-z0-9._+-]+$ ]]; then
    echo "freshness.sh: left out '$base': not a plain file name (letters, digits, '.', '_', '+', '-')" >&2
    continue
  fi
  printf '/%s %s\n' "$base" "$(b2sum -b -- "$package" | cut -c1-128)" >>"$text"
  count=$((count + 1))
done

now=$(date +%s)
expires=$((now + days * 86400))
minisign -S -s "$key" -m "$text" -x "$signature" \
  -t "$(printf 'timestamp:%s\tfile:%s\texpires:%s' "$now" "$name" "$expires")" >/dev/null ||
  die "minisign could not sign"
chmod a+r -- "$text" "$signature"
mv -f -- "$signature" "$out/$name.minisig"
mv -f -- "$text" "$out/$name"
trap - EXIT
echo "wrote $out/$name for $count packages, valid until $(date -u -d "@$expires" '+%Y-%m-%d %H:%M:%S UTC')" >&2
