#!/usr/bin/env bash
# Builds and runs every test, one workflow preset after the other: release
# (g++, with the installation test and the check of the generated tables),
# debug, clang, ASan+UBSan, the thread test under TSan, and a one-minute run
# of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

for preset in release debug clang asan tsan fuzz; do
  echo "=== workflow $preset"
  cmake --workflow --preset "$preset"
done
