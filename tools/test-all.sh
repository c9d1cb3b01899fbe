#!/usr/bin/env bash
# Builds and runs every test: the release build (g++), the same suite built
# with clang, the suite under ASan+UBSan, and the reliability runs (the
# thread test under TSan, a short run of each fuzz target).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --workflow --preset release
cmake --workflow --preset clang
cmake --workflow --preset asan
tools/ci_reliability.sh
