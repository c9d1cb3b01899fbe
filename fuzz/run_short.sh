#!/usr/bin/env bash
# Short fuzzing run: builds the fuzz targets in <build-dir> (configured with
# the "fuzz" preset when it is not configured yet), writes the seed corpora
# and runs every target for FUZZ_SECONDS seconds (default 60), all at once.
# Prints the executions of each target; fails when a target finds a crash,
# a sanitizer report or a mismatch, and names its log and reproducer.
#
# Usage: fuzz/run_short.sh [<build-dir>]        (default: build/fuzz)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build/fuzz}")
seconds=${FUZZ_SECONDS:-60}
targets=(fuzz_module fuzz_reader fuzz_roundtrip fuzz_compose)

if [ ! -f "$build/CMakeCache.txt" ]; then
  (cd "$root" && cmake --preset fuzz -B "$build")
fi
cmake --build "$build" --target "${targets[@]}"

corpus=$build/fuzz-corpus
artifacts=$build/fuzz-artifacts
mkdir -p "$artifacts"
python3 "$root/fuzz/make_seeds.py" "$corpus"

pids=()
for t in "${targets[@]}"; do
  dict=()
  if [ -f "$corpus/$t.dict" ]; then
    dict=(-dict="$corpus/$t.dict")
  fi
  "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    "${dict[@]}" -artifact_prefix="$artifacts/$t-" "$corpus/$t" >"$artifacts/$t.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$artifacts/$t.log")
    echo "$t: ${execs:-?} executions in ${seconds} s"
  else
    status=1
    echo "$t: FAILED (log: $artifacts/$t.log)" >&2
    grep -E 'check failed|ERROR:|SUMMARY:|Test unit written' "$artifacts/$t.log" >&2 ||
      tail -n 20 "$artifacts/$t.log" >&2
  fi
done
exit "$status"
