#!/usr/bin/env bash
# Installs those of the named Debian packages that the machine lacks, without recommended ones
# (run as root). Packages that are installed already are left as they are, and apt is not asked
# at all when none is missing.
#   scripts/install-missing.sh package...
set -euo pipefail

missing=()
for package in "$@"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
