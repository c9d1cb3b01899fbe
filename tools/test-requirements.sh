#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes sure that the Debian packages the tests need are installed.  Run as
# root, it installs the missing ones with apt-get; otherwise, or with
# --report, it names them, and the tests that need them skip, each saying
# what it lacks.  Never fails: a test that cannot run says so itself.
#
#   tools/test-requirements.sh [--report | --list | --check-readme README]
#
# --list prints the packages, one a line; --check-readme fails naming each
# one that the Requirements section of README does not name (a test).
set -euo pipefail

# The one list: a Debian package a test needs, and what needs it.
packages=(
  libgtest-dev     # the GoogleTest suites
  libicu-dev       # ICU, the suites' second oracle
  clang            # the clang and fuzz presets
  libclang-rt-dev  # the sanitizer and libFuzzer runtimes
  python3          # the check of the generated tables
  pkg-config       # the installation and package tests
  locales          # the C library's charmaps and locale sources
  libc-bin         # iconv(1) and iconvconfig, for the gconv module's tests
  git              # a program built on iconv(3), for the gconv module's tests
  dpkg-dev         # dpkg-shlibdeps: the packages' dependencies
  file             # CPack's test for binaries to strip and to scan
  lintian          # the check of the packages
  man-db           # man -l: the manual pages render without warnings
  groff-base       # groff, which man runs
  python3-dev      # the Python codec package: Debian's Python headers
  python3-venv     # its tests' virtual environment
  python3-setuptools # its build
  python3-wheel    # pip's install of it
  python3-pytest   # its tests
)

mode=${1:-install}
case $mode in
  --list) printf '%s\n' "${packages[@]}"; exit 0 ;;
  --check-readme)
    section=$(sed -n '/^## Requirements/,/^## /p' "$2")
    unnamed=()
    for package in "${packages[@]}"; do
      grep -qE "(^|[^[:alnum:]-])$package([^[:alnum:]-]|\$)" <<<"$section" || unnamed+=("$package")
    done
    [ ${#unnamed[@]} -eq 0 ] || { echo "not in the Requirements of $2: ${unnamed[*]}"; exit 1; }
    echo "the Requirements of $2 name all ${#packages[@]} packages"
    exit 0 ;;
  --report | install) ;;
  *) echo "usage: $0 [--report | --list | --check-readme README]" >&2; exit 64 ;;
esac

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "test requirements: all ${#packages[@]} Debian packages installed"
  exit 0
fi

echo "test requirements: missing Debian packages: ${missing[*]}"
if [ "$mode" = --report ] || [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
  echo "test requirements: not installing them; as root: apt-get install --no-install-recommends ${missing[*]}"
  echo "test requirements: the tests that need them will be skipped"
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
if ! { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"; }; then
  echo "test requirements: apt-get could not install ${missing[*]}; the tests that need them will be skipped"
fi
exit 0
