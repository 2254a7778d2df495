#!/usr/bin/env bash
# Builds the Windows release of keelpost and writes, in dist/:
#   keelpost-<version>-windows-x86_64.zip   the kit an administrator installs: keelpost.exe, a
#     (-trusted-keys.zip for a build         README.txt for administrators, the guide (GUIDE.txt),
#     with KEELPOST_TRUSTED_KEYS)            the batch file and the task definition it describes,
#                                            TRUSTED-KEYS.txt, and the licence notices of what is
#                                            linked in statically (licenses/); every text file with
#                                            Windows line ends
#   keelpost-<version>-windows-x86_64[-trusted-keys]-signed.zip
#                                           with a code-signing certificate: the same kit with
#                                           keelpost.exe signed with Authenticode (SHA-256)
#   keelpost-<version>-windows-x86_64[-trusted-keys][-signed].msi
#                                           the same kit as a Windows Installer package (wixl),
#                                           for msiexec /i ... /qn INSTALLDIR=... SERVICE=...;
#                                           signed like the program when it is
#   SHA256SUMS                              the SHA-256 of every artefact in dist/, in the form
#                                           sha256sum -c reads; SHA256SUMS.minisig beside it
#                                           when a minisign key is given
#
# Packing one build replaces only that build's artefacts: a release with trusted keys and one
# without can be packed into the same dist/ one after the other.
#
# Signing, all optional; no secret is ever put on a command line or printed:
#   KEELPOST_SIGNING_PFX             the code-signing certificate and its key (PKCS#12)
#   KEELPOST_SIGNING_PASSWORD_FILE   a file whose first line is the PKCS#12 file's password
#   KEELPOST_SIGNING_TIMESTAMP_URL   an RFC 3161 time-stamp server, so that the signature stays
#                                    valid after the certificate expires
#   KEELPOST_SUMS_KEY                a minisign secret key that signs SHA256SUMS
#   KEELPOST_SUMS_PASSWORD_FILE      a file with that key's password (none: a key without one)
# The signed zip is not reproducible (a signature carries its time), nor is an MSI (wixl dates
# it and gives each package a code of its own, as Windows Installer wants); the unsigned zip stays
# the same bytes for the same commit.
#
#   bash scripts/release.sh          build the release from this tree (Debian 12, as root); with
#                                    KEELPOST_TRUSTED_KEYS set, a release that checks signatures
#                                    (and with KEELPOST_FRESHNESS_KEYS, the freshness statement)
#   bash scripts/release.sh check    build the current commit twice, in two fresh clones at two
#                                    different paths, and fail unless both give the same bytes
#   bash scripts/release.sh package BUILD DIST
#                                    only the zip and SHA256SUMS, into DIST, from the Windows
#                                    build in BUILD (its keelpost.exe, version and keys)
#
# The build is reproducible: the same commit gives the same keelpost.exe and the same zip,
# whatever the directory, the time, the time zone or the umask. No time stamp in the PE header
# (--no-insert-timestamp), source paths mapped (-ffile-prefix-map), symbols stripped, and the
# zip's entries in a fixed order with fixed attributes and the commit's time (SOURCE_DATE_EPOCH).
# The toolchain, libcurl's, libsodium's, librhash's, libzstd's and zlib's sources and the notices
# come from Debian 12's packages.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The Windows build's steps: packages, the cached libcurl, the import check.
# shellcheck source=windows.sh
source "$here/windows.sh"

release_build=$root/build-release
dist=$root/dist

release_log() { printf '[release.sh %s] %s\n' "$(date +%T)" "$*" >&2; }

# The commit's time: what the zip's entries are dated with, and what compilers take for "now".
source_date_epoch() {
  if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
    echo "$SOURCE_DATE_EPOCH"
  elif git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
    git -C "$root" log -1 --format=%ct
  else
    echo "not a git checkout: set SOURCE_DATE_EPOCH to the release's time" >&2
    return 1
  fi
}

build_release() {
  SOURCE_DATE_EPOCH=$(source_date_epoch)
  export SOURCE_DATE_EPOCH
  if [ -n "$(git -C "$root" status --porcelain --untracked-files=no 2>/dev/null)" ]; then
    release_log "warning: the tree has changes that are not committed; this is not the commit's release"
  fi
  install_packages
  build_curl
  build_sodium
  build_rhash
  build_zstd
  build_zlib
  # -O2, the level the tests run at.
  release_log "configuring and building the release into $release_build"
  mkdir -p "$release_build"
  cmake -S "$root" -B "$release_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DKEELPOST_BUILD_TESTS=OFF \
    -DCURL_DIR="$curl_prefix/lib/cmake/CURL" -DKEELPOST_SODIUM_PREFIX="$sodium_prefix" \
    -DKEELPOST_RHASH_PREFIX="$rhash_prefix" -DKEELPOST_ZSTD_PREFIX="$zstd_prefix" \
    -DKEELPOST_ZLIB_PREFIX="$zlib_prefix" \
    -DKEELPOST_TRUSTED_KEYS="${KEELPOST_TRUSTED_KEYS:-}" \
    -DKEELPOST_FRESHNESS_KEYS="${KEELPOST_FRESHNESS_KEYS:-}" \
    -DCMAKE_CXX_FLAGS="-ffile-prefix-map=$root=. -ffile-prefix-map=$release_build=build" \
    -DCMAKE_EXE_LINKER_FLAGS="-static -s -Wl,--no-insert-timestamp" \
    >"$release_build/configure.log" 2>&1 || { cat "$release_build/configure.log"; return 1; }
  cmake --build "$release_build" -j"$jobs" --target keelpost
  local exe=$release_build/keelpost.exe
  check_imports "$exe"

  package_release "$release_build" "$dist"
  echo "keelpost.exe $(sha256sum "$exe" | cut -d' ' -f1)"
  cat "$dist/SHA256SUMS"
}

# The kit from a Windows build: keelpost.exe as built, the version and the trusted keys it was
# configured with, the administrators' texts and files from docs/, the licence notices.
package_release() {
  local build=$1 out=$2 version keys
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
  [ -n "$version" ] || { echo "no project version in $build/CMakeCache.txt" >&2; return 1; }
  keys=$(sed -n 's/^KEELPOST_TRUSTED_KEYS:STRING=//p' "$build/CMakeCache.txt")
  # A build that checks signatures is told from one that does not by its name already.
  local name=keelpost-$version-windows-x86_64${keys:+-trusted-keys}.zip
  local epoch
  epoch=$(source_date_epoch)

  # The text files with Windows line ends, which Notepad, cmd.exe and schtasks read best; every
  # file under its name in the zip.
  local stage=$out/stage docs=$root/docs
  rm -rf "$stage"
  mkdir -p "$stage/licenses"
  cp "$build/keelpost.exe" "$stage/keelpost.exe"
  crlf "$docs/windows/README.txt" "$stage/README.txt"
  # The guide, kept in Markdown here, as the plain text that Notepad shows.
  /usr/bin/python3 "$here/guide_text.py" "$docs/windows.md" "$stage/GUIDE.txt"
  crlf "$docs/windows/keelpost-update.cmd" "$stage/keelpost-update.cmd"
  crlf "$docs/windows/keelpost-task.xml" "$stage/keelpost-task.xml"
  crlf "$build/TRUSTED-KEYS.txt" "$stage/TRUSTED-KEYS.txt"
  # libcurl and libsodium (ISC licence), librhash (BSD Zero Clause), libzstd (BSD) and zlib (zlib
  # licence), from their source packages; the MinGW-w64 C runtime and winpthreads as Debian states
  # their terms (zlib-style, MIT and BSD licences that ask for the notice in binary copies).
  # libstdc++ and libgcc come under the GCC Runtime Library Exception, which asks for none.
  crlf "$curl_prefix/$curl_notice" "$stage/licenses/curl.txt"
  crlf "$sodium_prefix/$sodium_notice" "$stage/licenses/libsodium.txt"
  crlf "$rhash_prefix/$rhash_notice" "$stage/licenses/librhash.txt"
  crlf "$zstd_prefix/$zstd_notice" "$stage/licenses/zstd.txt"
  crlf "$zlib_prefix/$zlib_notice" "$stage/licenses/zlib.txt"
  crlf /usr/share/doc/mingw-w64-x86-64-dev/copyright "$stage/licenses/mingw-w64.txt"

  mkdir -p "$out"
  local signed_name=${name%.zip}-signed.zip msi=${name%.zip}.msi signed_msi=${name%.zip}-signed.msi
  rm -f "$out/$name" "$out/$signed_name" "$out/$msi" "$out/$signed_msi"
  local files=(keelpost.exe README.txt GUIDE.txt keelpost-update.cmd keelpost-task.xml
               TRUSTED-KEYS.txt licenses/curl.txt licenses/libsodium.txt licenses/librhash.txt
               licenses/zstd.txt licenses/zlib.txt licenses/mingw-w64.txt)
  /usr/bin/python3 "$here/release_zip.py" "$out/$name" "$epoch" "$stage" "${files[@]}"
  release_log "wrote $out/$name"
  build_msi "$stage" "$version" "$out/$msi"
  if [ -n "${KEELPOST_SIGNING_PFX:-}" ]; then
    authenticode_sign "$stage/keelpost.exe" "$stage/keelpost-signed.exe"
    mv "$stage/keelpost-signed.exe" "$stage/keelpost.exe"
    /usr/bin/python3 "$here/release_zip.py" "$out/$signed_name" "$epoch" "$stage" "${files[@]}"
    release_log "wrote $out/$signed_name"
    build_msi "$stage" "$version" "$stage/unsigned.msi"
    authenticode_sign "$stage/unsigned.msi" "$out/$signed_msi"
    release_log "wrote $out/$signed_msi"
  fi
  rm -rf "$stage"
  write_sums "$out"
}

# The kit staged in `stage` as a Windows Installer package `msi` (scripts/keelpost.wxs).
build_msi() {
  local stage=$1 version=$2 msi
  msi=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
  # wixl takes the files' sources relative to the directory it works in.
  (cd "$stage" && wixl -a x64 -D Version="$version" -D Kit=. -o "$msi" "$here/keelpost.wxs") ||
    { echo "wixl could not build $(basename "$msi")" >&2; return 1; }
}

# Signs the Windows program `in` into `out` with the certificate of KEELPOST_SIGNING_PFX: an
# Authenticode signature with a SHA-256 digest, checked after. The password goes to osslsigncode
# in its file, never on the command line.
authenticode_sign() {
  local in=$1 out=$2
  [ -f "$KEELPOST_SIGNING_PFX" ] || { echo "KEELPOST_SIGNING_PFX: no such file" >&2; return 1; }
  [ -f "${KEELPOST_SIGNING_PASSWORD_FILE:-}" ] ||
    { echo "KEELPOST_SIGNING_PASSWORD_FILE must name the certificate's password file" >&2; return 1; }
  local timestamp=()
  [ -n "${KEELPOST_SIGNING_TIMESTAMP_URL:-}" ] && timestamp=(-ts "$KEELPOST_SIGNING_TIMESTAMP_URL")
  rm -f "$out"
  osslsigncode sign -pkcs12 "$KEELPOST_SIGNING_PFX" -readpass "$KEELPOST_SIGNING_PASSWORD_FILE" \
    -h sha256 -n keelpost "${timestamp[@]}" -in "$in" -out "$out" >/dev/null ||
    { echo "osslsigncode could not sign $(basename "$in")" >&2; return 1; }
}

# SHA256SUMS over every artefact in `out` (the zips, and any other file but the sums and their
# signatures), in name order; signed with minisign when KEELPOST_SUMS_KEY is given.
write_sums() {
  local out=$1 artefacts=() file
  for file in "$out"/*; do
    case $(basename "$file") in
      SHA256SUMS | SHA256SUMS.minisig | stage) ;;
      *) [ -f "$file" ] && artefacts+=("$(basename "$file")") ;;
    esac
  done
  rm -f "$out/SHA256SUMS.minisig"
  (cd "$out" && LC_ALL=C sha256sum "${artefacts[@]}" | LC_ALL=C sort -k2 >SHA256SUMS)
  if [ -n "${KEELPOST_SUMS_KEY:-}" ]; then
    local password=/dev/null
    [ -n "${KEELPOST_SUMS_PASSWORD_FILE:-}" ] && password=$KEELPOST_SUMS_PASSWORD_FILE
    minisign -S -s "$KEELPOST_SUMS_KEY" -m "$out/SHA256SUMS" -t "keelpost release checksums" \
      <"$password" >/dev/null || { echo "minisign could not sign SHA256SUMS" >&2; return 1; }
    release_log "signed $out/SHA256SUMS"
  fi
}

crlf() {
  sed 's/\r*$/\r/' "$1" >"$2"
}

# Two clones of the current commit at paths of different lengths, built one after the other
# with another time zone and umask: their keelpost.exe and zip must be the same bytes.
check_reproducible() {
  local commit top=$root/build-release-check
  commit=$(git -C "$root" rev-parse HEAD)
  rm -rf "$top"
  mkdir -p "$top"
  local one=$top/one two=$top/second/copy-of-the-tree
  local dir
  for dir in "$one" "$two"; do
    git clone -q --no-hardlinks "$root" "$dir"
    git -C "$dir" checkout -q --detach "$commit"
  done
  release_log "release of $commit, first build"
  (umask 022 && TZ=UTC bash "$one/scripts/release.sh") >"$top/one.log" 2>&1 ||
    { tail -n 40 "$top/one.log"; return 1; }
  release_log "release of $commit, second build"
  (umask 077 && TZ=Pacific/Chatham bash "$two/scripts/release.sh") >"$top/two.log" 2>&1 ||
    { tail -n 40 "$top/two.log"; return 1; }

  local failed=0 file a b
  for file in build-release/keelpost.exe $(cd "$one" && ls dist/*.zip); do
    a=$(sha256sum "$one/$file" | cut -d' ' -f1)
    b=$(sha256sum "$two/$file" 2>/dev/null | cut -d' ' -f1)
    echo "$file: $a  $b"
    [ "$a" = "$b" ] || failed=1
  done
  if [ "$failed" -ne 0 ]; then
    echo "the two release builds differ" >&2
    return 1
  fi
  rm -rf "$top"
  echo "release: the two builds agree"
}

case "${1:-build}" in
  build) build_release ;;
  check) check_reproducible ;;
  package)
    [ $# -eq 3 ] || { echo "usage: $0 package BUILD DIST" >&2; exit 2; }
    package_release "$2" "$3"
    ;;
  *) echo "usage: $0 [build|check|package BUILD DIST]" >&2; exit 2 ;;
esac
