#!/usr/bin/env bash
# Builds the benchmark and runs it: in the release preset's build directory,
# or in the build directory given as the first argument.  Further arguments
# go to the benchmark (e.g. --benchmark_filter=korean).
#   bench/run.sh [BUILD_DIR] [benchmark flags...]
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"

if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  build="$(realpath -m "$1")"
  shift
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
  fi
  cmake --build "$build" --target icv_bench
else
  (cd "$src" && cmake --preset release && cmake --build --preset release --target icv_bench)
  build="$src/build/release"
fi

# Half a second per case: the large texts take 0.05 to 0.5 s per pass.
cmd=("$build/bench/icv_bench" --benchmark_min_time=0.5 "$@")
echo "+ ${cmd[*]}"
"${cmd[@]}"
