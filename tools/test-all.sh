#!/usr/bin/env bash
# Builds and runs every test, one workflow preset after the other: release
# (g++, with the installation test, the check of the generated tables and
# the Python codec package's suite), debug, clang, ASan+UBSan, the thread
# test under TSan, and a one-minute run of each fuzz target.  First the
# Debian packages of the Python tests are installed where they are missing
# (as root; else they are named and those tests skipped).
set -euo pipefail
cd "$(dirname "$0")/.."

./tools/test-packages.sh

for preset in release debug clang asan tsan fuzz; do
  echo "=== workflow $preset"
  cmake --workflow --preset "$preset"
done
