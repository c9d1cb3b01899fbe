#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Short fuzzing run through the fuzz preset (build/fuzz): builds the fuzz
# targets, writes the seed corpora and runs every target for FUZZ_SECONDS
# seconds (default 60), all at once, as the fuzz workflow does.  Fails when
# a target finds a crash, a sanitizer report or a mismatch; the reproducer
# lands in build/fuzz/fuzz-artifacts.
#
# Usage: [FUZZ_SECONDS=3600] fuzz/run_short.sh
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset fuzz -DICV_FUZZ_SECONDS="${FUZZ_SECONDS:-60}"
cmake --build --preset fuzz
ctest --preset fuzz -V
