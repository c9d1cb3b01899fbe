#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmark and its input texts with the release preset (or the
# configure preset given first) and runs it.  Further arguments go to the
# benchmark (e.g. --benchmark_filter=korean).
#   bench/run.sh [PRESET] [benchmark flags...]
set -euo pipefail
cd "$(dirname "$0")/.."

preset=release
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  preset=$1
  shift
fi
cmake --preset "$preset"
cmake --build --preset "$preset" --target icv_bench icv_bench_corpus

# Half a second per case: the large texts take 0.05 to 0.5 s per pass.
cmd=("build/$preset/bench/icv_bench" --benchmark_min_time=0.5 "$@")
echo "+ ${cmd[*]}"
"${cmd[@]}"
