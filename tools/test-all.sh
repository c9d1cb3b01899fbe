#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs every test, one workflow preset after the other: release
# (g++, with the installation and package tests, the check of the
# generated tables and the Python codec package's suite), debug, clang,
# ASan+UBSan, the thread test under TSan, and a one-minute run of each fuzz
# target.  First the Debian packages that the tests need
# (tools/test-requirements.sh: installed when missing and run as root).
set -euo pipefail
cd "$(dirname "$0")/.."

./tools/test-requirements.sh

for preset in release debug clang asan tsan fuzz; do
  echo "=== workflow $preset"
  cmake --workflow --preset "$preset"
done
