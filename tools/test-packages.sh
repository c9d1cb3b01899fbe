#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian packages that the Python codec tests need: installed when
# missing and this runs as root, else named.  Without them the rest still
# builds and tests, and the Python tests report themselves skipped.
set -euo pipefail

packages=(python3-dev python3-venv python3-setuptools python3-wheel python3-pytest)
command -v dpkg-query >/dev/null || exit 0
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
  echo "test-packages: the Python codec tests need ${missing[*]}; not root, so they are not installed" \
    "and those tests are skipped (sudo apt-get install ${missing[*]})"
  exit 0
fi
echo "test-packages: installing what the Python codec tests need: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
install=(apt-get install -y --no-install-recommends "${missing[@]}")
if ! "${install[@]}" && ! { apt-get update && "${install[@]}"; }; then
  echo "test-packages: could not install ${missing[*]}; the Python codec tests are skipped"
fi
