#!/usr/bin/env bash
# Reliability runs for CI: the thread test built and run under
# ThreadSanitizer (tsan preset, build/tsan), then a short run of every fuzz
# target (fuzz preset, build/fuzz).  About four minutes in all.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset tsan
cmake --build build/tsan --target threads_test
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  ctest --test-dir build/tsan -R '^Threads\.' --no-tests=error --output-on-failure

fuzz/run_short.sh build/fuzz
