#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test keelpost (run as root).
#   scripts/deps.sh [further packages]
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config          # the build
  libcurl4-openssl-dev libicu-dev           # HTTP client with the system's TLS, IDNA for URLs
  libsodium-dev minisign                    # signatures: the check, and the tests' signing tool
  librhash-dev                              # the signed file's hash (BLAKE2b)
  libzstd-dev zstd                          # patches: the decoder, and the tool that makes them
  zlib1g-dev                                # jars' entries inflated and deflated again
  libgtest-dev clang                        # unit tests, the fuzz target (libFuzzer)
  nlohmann-json3-dev                        # the URL tests read their conformance data with it
  python3 python3-pyte                      # process-level tests and the terminal emulator they use
  nginx-light openssl ca-certificates       # the local update server and its test certificates
  apache2-bin lighttpd lighttpd-mod-openssl # the other web servers whose documented set-up is tested
  varnish hitch                             # a cache in front of the server, and its TLS end
  iproute2 util-linux                       # the private network namespace of the process tests
  valgrind                                  # memcheck over a whole run
  squid krb5-kdc krb5-admin-server krb5-user # proxies that ask for a sign-in, a Kerberos realm
  strace                                    # a system call made to fail, in the process tests
  osslsigncode                              # the release's Authenticode signature, and its check
  wixl                                      # the release's Windows Installer package
  "$@"
)

exec bash "$(dirname "$0")/install-missing.sh" "${packages[@]}"
