# SPDX-License-Identifier: MIT
# Sourced by the whole-command benchmarks.
#   make_korean_corpus SIZE UTF8 ISO: samples/korean.txt repeated to SIZE
#     bytes, and its ISO-2022-KR form as the C library writes it.
#   measure NAME A B: times the commands A and B, with PAIRED_TIMER when set
#     (a command run as  $PAIRED_TIMER --vs 'B' -- A ...  that times A and B
#     in turn), else with hyperfine, else with bash's time.  Needs $runs.

make_korean_corpus() {
  local size="$1" utf8="$2" iso="$3"
  [ -s "$utf8" ] && return 0
  python3 - "$src/samples/korean.txt" "$utf8" "$size" <<'PY'
import sys
sample = open(sys.argv[1], 'rb').read()
size = int(sys.argv[3])
with open(sys.argv[2], 'wb') as f:
    f.write(sample * (size // len(sample) + 1))
PY
  iconv -f UTF-8 -t ISO-2022-KR "$utf8" > "$iso"
}

measure() {
  local name="$1" a="$2" b="$3"
  echo "== $name: (A) against iconv(1) (B)"
  if [ -n "${PAIRED_TIMER:-}" ]; then
    $PAIRED_TIMER -n "$runs" --timeout 900 --vs "sh -c '$b'" -- sh -c "$a"
  elif command -v hyperfine > /dev/null; then
    hyperfine -r "$runs" "$a" "$b"
  else
    time sh -c "$a"
    time sh -c "$b"
  fi
}
