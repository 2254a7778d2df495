#!/usr/bin/env bash
# Builds keelpost.exe for Windows x86-64 with MinGW-w64, a static libcurl using Schannel, a
# static libsodium, a static librhash, a static libzstd and a static zlib, checks that it imports
# only Windows' own DLLs, and runs its tests under Wine: the unit tests through CTest, and the
# smoke tests of the real program in a private network namespace (as root).
#
#   bash scripts/windows.sh [all|deps|curl|sodium|rhash|zstd|zlib|build|test]   (all: every step, in order)
#
# Environment: WIN_BUILD_DIR (default build-win), KEELPOST_CACHE (default ~/.cache/keelpost-win,
# where the libcurl, libsodium, librhash, libzstd and zlib builds are kept and reused), JOBS (default 2),
# KEELPOST_ALLOW_SMOKE_SKIP=1 to accept skipped smoke tests where no private namespace can be
# made (not as root).
# The last line is the test summary; the exit status is non-zero when any step or test failed.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${WIN_BUILD_DIR:-$root/build-win}
cache=${KEELPOST_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/keelpost-win}
jobs=${JOBS:-2}
triple=x86_64-w64-mingw32
toolchain=$root/cmake/mingw-w64-x86_64.cmake

log() { printf '[windows.sh %s] %s\n' "$(date +%T)" "$*" >&2; }

# --- packages ----------------------------------------------------------------------------------

packages=(
  g++-mingw-w64-x86-64-posix cmake ninja-build      # the cross build
  dpkg-dev                                          # dpkg-source, to unpack the source packages
  autoconf automake libtool make                    # libsodium's source has no configure script
  googletest                                        # GoogleTest's source, built for Windows
  zstd                                              # makes the patch tests' patches
  g++ pkg-config libcurl4-openssl-dev libicu-dev    # keelpost-publish for the build machine,
  libsodium-dev librhash-dev libzstd-dev zlib1g-dev #   which makes the tests' jar patches
  wine wine64 libgnutls30                           # Wine; its TLS needs gnutls (only a Recommends)
  python3 nginx-light openssl ca-certificates       # the smoke tests' update server and test CA
  python3-pefile                                    # reads the .exe's version resource and manifest
  osslsigncode minisign                             # a signed release: Authenticode, signed sums
  wixl                                              # the kit as a Windows Installer package
  iproute2 util-linux                               # their private network namespace
  squid winbind                                     # a proxy asking for NTLM; Wine's NTLM (ntlm_auth)
  krb5-kdc krb5-admin-server krb5-user              # a Kerberos realm for Negotiate
)

install_packages() {
  bash "$root/scripts/install-missing.sh" "${packages[@]}"
}

# --- Debian's source packages -------------------------------------------------------------------

# Unpacks the source package $1 of the system's Debian release into $2/src, with apt's lists and
# downloads kept in $2 as well: its newest version that the archive serves. (A mirror may list a
# security update whose source it does not hold; the version taken is logged.)
fetch_source() {
  local package=$1 work=$2 sources
  rm -rf "$work"
  mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/download"
  # A deb-src list of our own, made from the system's deb entries: /etc/apt stays untouched.
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sources=$work/sources.sources
    sed 's/^Types: *deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$sources"
  else
    sources=$work/sources.list
    grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >"$sources"
  fi
  local settings=(-o Dir::Etc::SourceList="$sources" -o Dir::Etc::SourceParts=/dev/null
                  -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache"
                  -o APT::Sandbox::User=root)
  local apt=(apt-get -qq "${settings[@]}") versions version newest
  "${apt[@]}" update
  versions=$(apt-cache "${settings[@]}" showsrc "$package" | sed -n 's/^Version: //p' | sort -urV)
  newest=$(echo "$versions" | head -n 1)
  for version in $versions; do
    rm -rf "$work/download" && mkdir "$work/download"
    if (cd "$work/download" && "${apt[@]}" source --download-only "$package=$version" \
          >/dev/null 2>"$work/download.log"); then
      [ "$version" = "$newest" ] ||
        log "warning: the archive lists $package $newest but serves no source for it"
      log "$package: source $version"
      break
    fi
  done
  if ! ls "$work"/download/"$package"_*.dsc >/dev/null 2>&1; then
    echo "no version of Debian's $package source package could be fetched:" >&2
    cat "$work/download.log" >&2
    return 1
  fi
  # apt has checked the files against the signed Release; dpkg-source lacks the key to say so.
  dpkg-source -x "$work"/download/"$package"_*.dsc "$work/src" >"$work/unpack.log" 2>&1
}

# --- the libraries, each built once from Debian's source package --------------------------------

# Builds a library into `prefix` unless it is there (holding `marker`): fetches Debian's source
# package `package` into WORK/src and runs `builder WORK PARTIAL`, which installs into PARTIAL.
# Only a complete installation gets the name that the check looks for. One build at a time on a
# machine: a second run waits for the first and then reuses its result.
build_cached() {
  local label=$1 package=$2 work=$3 prefix=$4 marker=$5 builder=$6
  mkdir -p "$cache"
  (
    flock 9
    if [ -f "$prefix/$marker" ]; then
      log "$label: reusing $prefix"
      exit 0
    fi
    log "$label: fetching Debian's $package source package"
    fetch_source "$package" "$work"
    log "$label: building $(basename "$work"/download/"$package"_*.dsc .dsc)"
    rm -rf "$prefix.partial"
    "$builder" "$work" "$prefix.partial"
    mv "$prefix.partial" "$prefix"
    rm -rf "$work"
    log "$label: installed in $prefix"
  ) 9>"$cache/$(basename "$work" -work).lock"
}

# --- libcurl with Schannel ---------------------------------------------------------------------

# Static, HTTP only, TLS from Schannel, nothing the program does not use; the source's path mapped
# to a fixed name, so that no build of the program depends on where the cache lies. The cache is
# keyed by these options and by what the installation keeps, so a change here builds it anew.
curl_work=$cache/curl-work
curl_options=(
  -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DHTTP_ONLY=ON -DENABLE_THREADED_RESOLVER=ON
  -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF
  -DCURL_ZSTD=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DUSE_NGHTTP2=OFF
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
  "-DCMAKE_C_FLAGS=-ffile-prefix-map=$curl_work/src=curl"
)
# Beside the library, its licence notice, which a release must carry.
curl_notice=share/doc/curl/COPYING
curl_key=$(printf '%s\n' "${curl_options[@]}" "$curl_notice" | sha256sum | cut -c1-12)
curl_prefix=$cache/curl-schannel-$curl_key

build_curl() {
  build_cached libcurl curl "$curl_work" "$curl_prefix" lib/cmake/CURL/CURLConfig.cmake \
    build_curl_in
}

build_curl_in() {
  local work=$1 partial=$2
  # No unity build: curl 7.88 then compiles curlx_read/curlx_write into endless recursion.
  cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$partial" \
    "${curl_options[@]}" >"$work/configure.log" 2>&1 ||
    { tail -n 40 "$work/configure.log"; return 1; }
  cmake --build "$work/build" -j"$jobs" >"$work/build.log" 2>&1 ||
    { tail -n 40 "$work/build.log"; return 1; }
  cmake --install "$work/build" >/dev/null
  install -D -m 644 "$work/src/COPYING" "$partial/$curl_notice"
}

# --- libsodium ---------------------------------------------------------------------------------

# Static, the minimal subset (it keeps the signatures and BLAKE2b that the signature check uses),
# Windows' own threads and no stack-protector runtime, so that nothing but Windows' DLLs is
# imported; the source's path mapped to a fixed name, as for libcurl. The cache is keyed by these
# options and by what the installation keeps.
sodium_work=$cache/sodium-work
sodium_options=(
  --host=$triple --disable-shared --enable-static --enable-minimal --without-pthreads
  --disable-ssp --disable-dependency-tracking
)
sodium_cflags="-O2 -ffile-prefix-map=$sodium_work/src=libsodium"
sodium_notice=share/doc/libsodium/LICENSE
sodium_key=$(printf '%s\n' "${sodium_options[@]}" "$sodium_cflags" "$sodium_notice" |
             sed "s|$sodium_work|WORK|" | sha256sum | cut -c1-12)
sodium_prefix=$cache/sodium-$sodium_key

build_sodium() {
  build_cached libsodium libsodium "$sodium_work" "$sodium_prefix" lib/libsodium.a build_sodium_in
}

build_sodium_in() {
  local work=$1 partial=$2
  (cd "$work/src" && autoreconf -fi >"$work/configure.log" 2>&1 &&
    ./configure "${sodium_options[@]}" --prefix="$partial" CFLAGS="$sodium_cflags" \
      >>"$work/configure.log" 2>&1) || { tail -n 40 "$work/configure.log"; return 1; }
  (cd "$work/src" && make -j"$jobs" >"$work/build.log" 2>&1 && make install >>"$work/build.log" 2>&1) ||
    { tail -n 40 "$work/build.log"; return 1; }
  install -D -m 644 "$work/src/LICENSE" "$partial/$sodium_notice"
}

# --- librhash ----------------------------------------------------------------------------------

# Static, the library alone (the hash of signed files, BLAKE2b), without OpenSSL and gettext; the
# source's path mapped to a fixed name, as for libcurl. The cache is keyed by these options and
# by what the installation keeps.
rhash_work=$cache/rhash-work
rhash_options=(
  --target=$triple --cc=$triple-gcc-posix --ar=$triple-ar --disable-openssl --disable-gettext
  --enable-lib-static --disable-lib-shared
)
rhash_cflags="-ffile-prefix-map=$rhash_work/src=rhash"
rhash_notice=share/doc/rhash/COPYING
rhash_key=$(printf '%s\n' "${rhash_options[@]}" "$rhash_cflags" "$rhash_notice" |
            sed "s|$rhash_work|WORK|" | sha256sum | cut -c1-12)
rhash_prefix=$cache/rhash-$rhash_key

build_rhash() {
  build_cached librhash rhash "$rhash_work" "$rhash_prefix" lib/librhash.a build_rhash_in
}

build_rhash_in() {
  local work=$1 partial=$2
  # Its own configure script (not autoconf's), which writes librhash/config.mak.
  (cd "$work/src" && ./configure "${rhash_options[@]}" --extra-cflags="$rhash_cflags" \
      >"$work/configure.log" 2>&1) || { tail -n 40 "$work/configure.log"; return 1; }
  make -C "$work/src/librhash" -j"$jobs" lib-static >"$work/build.log" 2>&1 ||
    { tail -n 40 "$work/build.log"; return 1; }
  install -D -m 644 "$work/src/librhash/librhash.a" "$partial/lib/librhash.a"
  install -D -m 644 "$work/src/librhash/rhash.h" "$partial/include/rhash.h"
  install -D -m 644 "$work/src/COPYING" "$partial/$rhash_notice"
}

# --- libzstd ------------------------------------------------------------------------------------

# Static, its decoder only (patches are made elsewhere, by the publisher), without the legacy
# formats' decoders and the deprecated API; the source's path mapped to a fixed name, as for
# libcurl. The cache is keyed by these options and by what the installation keeps.
zstd_work=$cache/zstd-work
zstd_options=(
  ZSTD_LIB_COMPRESSION=0 ZSTD_LIB_DICTBUILDER=0 ZSTD_LIB_DEPRECATED=0 ZSTD_LEGACY_SUPPORT=0
  ZSTD_NO_ASM=1
)
zstd_flags="-ffile-prefix-map=$zstd_work/src=zstd"
zstd_notice=share/doc/zstd/LICENSE
zstd_key=$(printf '%s\n' "${zstd_options[@]}" "$zstd_flags" "$zstd_notice" |
           sed "s|$zstd_work|WORK|" | sha256sum | cut -c1-12)
zstd_prefix=$cache/zstd-$zstd_key

build_zstd() {
  build_cached libzstd libzstd "$zstd_work" "$zstd_prefix" lib/libzstd.a build_zstd_in
}

build_zstd_in() {
  local work=$1 partial=$2
  make -C "$work/src/lib" -j"$jobs" libzstd.a CC="$triple-gcc-posix" AR="$triple-ar" \
    "${zstd_options[@]}" MOREFLAGS="$zstd_flags" >"$work/build.log" 2>&1 ||
    { tail -n 40 "$work/build.log"; return 1; }
  install -D -m 644 "$work/src/lib/libzstd.a" "$partial/lib/libzstd.a"
  install -D -m 644 -t "$partial/include" "$work/src/lib/zstd.h" "$work/src/lib/zstd_errors.h"
  install -D -m 644 "$work/src/LICENSE" "$partial/$zstd_notice"
}

# --- zlib ----------------------------------------------------------------------------------------

# Static, the library's own sources compiled as they come (its zconf.h needs no configure step;
# Debian's source package leaves out the MinGW makefile); the source's path mapped to a fixed
# name, as for libcurl. The cache is keyed by these options and by what the installation keeps.
zlib_work=$cache/zlib-work
zlib_sources=(adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate
              inftrees trees uncompr zutil)
zlib_flags="-O2 -ffile-prefix-map=$zlib_work/src=zlib"
zlib_notice=share/doc/zlib/LICENSE
zlib_key=$(printf '%s\n' "${zlib_sources[@]}" "$zlib_flags" "$zlib_notice" |
           sed "s|$zlib_work|WORK|" | sha256sum | cut -c1-12)
zlib_prefix=$cache/zlib-$zlib_key

build_zlib() {
  build_cached zlib zlib "$zlib_work" "$zlib_prefix" lib/libz.a build_zlib_in
}

build_zlib_in() {
  local work=$1 partial=$2 source objects=()
  mkdir -p "$work/build"
  for source in "${zlib_sources[@]}"; do
    "$triple-gcc-posix" $zlib_flags -c "$work/src/$source.c" -o "$work/build/$source.o" \
      2>>"$work/build.log" || { tail -n 40 "$work/build.log"; return 1; }
    objects+=("$work/build/$source.o")
  done
  "$triple-ar" rcs "$work/build/libz.a" "${objects[@]}"
  install -D -m 644 "$work/build/libz.a" "$partial/lib/libz.a"
  install -D -m 644 -t "$partial/include" "$work/src/zlib.h" "$work/src/zconf.h"
  install -D -m 644 "$work/src/LICENSE" "$partial/$zlib_notice"
}

# --- the program and its tests ----------------------------------------------------------------

# keelpost-publish for the build machine: the Windows tests apply jar patches that it makes.
host_build=$build/host
build_host_publisher() {
  log "building keelpost-publish for the build machine into $host_build"
  mkdir -p "$host_build"
  cmake -S "$root" -B "$host_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEELPOST_BUILD_TESTS=OFF \
    -DKEELPOST_WERROR=ON >"$host_build/configure.log" 2>&1 ||
    { cat "$host_build/configure.log"; return 1; }
  cmake --build "$host_build" -j"$jobs" --target keelpost-publish
}

build_program() {
  log "configuring and building into $build"
  mkdir -p "$build"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCURL_DIR="$curl_prefix/lib/cmake/CURL" \
    -DKEELPOST_SODIUM_PREFIX="$sodium_prefix" -DKEELPOST_RHASH_PREFIX="$rhash_prefix" \
    -DKEELPOST_ZSTD_PREFIX="$zstd_prefix" -DKEELPOST_ZLIB_PREFIX="$zlib_prefix" \
    -DKEELPOST_HOST_PUBLISH="$host_build/keelpost-publish" -DKEELPOST_WERROR=ON \
    >"$build/configure.log" 2>&1 || { cat "$build/configure.log"; return 1; }
  cmake --build "$build" -j"$jobs"
}

# The DLLs that every Windows x86-64 installation has. Anything else (libstdc++, libgcc,
# winpthread, libcurl, zlib...) would have to be shipped beside the .exe, so it fails the check.
system_dlls='^(advapi32|bcrypt|crypt32|kernel32|msvcrt|normaliz|ntdll|secur32|shell32|user32|ws2_32|iphlpapi|ucrtbase|api-ms-win-[a-z0-9-]+)\.dll$'

check_imports() {
  local exe=$1 dlls foreign
  dlls=$("$triple-objdump" -p "$exe" | awk '/DLL Name:/ {print $3}')
  echo "$(basename "$exe") imports: $(echo $dlls)"
  foreign=$(echo "$dlls" | tr 'A-Z' 'a-z' | grep -vE "$system_dlls" || true)
  if [ -z "$dlls" ] || [ -n "$foreign" ]; then
    echo "$(basename "$exe") imports DLLs that Windows does not have: $(echo $foreign)" >&2
    return 1
  fi
}

wine_prefix=
stop_wine() {
  [ -n "$wine_prefix" ] || return 0
  WINEPREFIX=$wine_prefix wineserver -k 2>/dev/null || true
  WINEPREFIX=$wine_prefix wineserver -w 2>/dev/null || true
  rm -rf "$wine_prefix"
}

run_tests() {
  # A fresh prefix for the unit tests, its wineserver running before CTest starts them in
  # parallel. Wine's helpers inherit standard streams, so none of them may hold CTest's pipes.
  wine_prefix=$build/wineprefix
  trap stop_wine EXIT
  rm -rf "$wine_prefix"
  mkdir -p "$wine_prefix"  # wineserver refuses a prefix directory that does not exist
  export WINEPREFIX=$wine_prefix WINEARCH=win64 WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  unset DISPLAY WAYLAND_DISPLAY
  log "Wine prefix"
  wineserver -p </dev/null >/dev/null 2>&1
  timeout 180 wine wineboot -i </dev/null >/dev/null 2>&1
  log "tests under Wine"
  local status=0 ctest_log=$build/ctest.log
  ctest --test-dir "$build" -j"$jobs" --output-on-failure --timeout 600 </dev/null >"$ctest_log" 2>&1 ||
    status=$?
  grep -vE '^ *(Start +[0-9]+:|[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed)' "$ctest_log" || true
  # CI runs as root, where the smoke tests cannot skip: a skip there means they did not run.
  if grep -qE 'windows\.smoke .*Skipped' "$ctest_log" && [ "${KEELPOST_ALLOW_SMOKE_SKIP:-}" != 1 ]; then
    echo "the Wine smoke tests were skipped (they need root for a private namespace)" >&2
    status=1
  fi
  local summary
  summary=$(grep -E '^[0-9]+% tests passed' "$ctest_log" || echo "no test summary")
  stop_wine
  trap - EXIT
  echo "Windows tests: $summary"
  return "$status"
}

main() {
  local step steps=("$@")
  [ ${#steps[@]} -eq 0 ] && steps=(all)
  for step in "${steps[@]}"; do
    case $step in
      deps) install_packages ;;
      curl) build_curl ;;
      sodium) build_sodium ;;
      rhash) build_rhash ;;
      zstd) build_zstd ;;
      zlib) build_zlib ;;
      build)
        build_host_publisher
        build_program
        check_imports "$build/keelpost.exe"
        ;;
      test) run_tests ;;
      all)
        # Plain sequence, no && chain: set -e must stay in force inside each step.
        install_packages
        build_curl
        build_sodium
        build_rhash
        build_zstd
        build_zlib
        build_host_publisher
        build_program
        check_imports "$build/keelpost.exe"
        run_tests
        ;;
      *) echo "usage: $0 [all|deps|curl|sodium|rhash|zstd|zlib|build|test]..." >&2; return 2 ;;
    esac
  done
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  main "$@"
fi
