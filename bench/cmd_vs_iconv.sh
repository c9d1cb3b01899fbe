#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The icvconv command against the C library's iconv(1) on 50 MB of Korean
# text, in both directions, whole processes timed from outside.
#   bench/cmd_vs_iconv.sh [BUILD_DIR] [RUNS]
# BUILD_DIR defaults to the release preset's (built when missing).  Uses
# PAIRED_TIMER when set, a command run as
#   $PAIRED_TIMER --vs 'B' -- A ...
# that times A and B in turn; else hyperfine, else bash's time.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
. "$src/bench/command_timing.sh"
build="$(realpath -m "${1:-$src/build/release}")"
runs="${2:-5}"
if [ ! -x "$build/host/icvconv" ]; then
  (cd "$src" && cmake --preset release && cmake --build --preset release --target icvconv)
fi
cmd="$build/host/icvconv"

# The input: the Korean sample repeated to 50 MB, and its ISO-2022-KR form
# as the C library writes it.
data="$build/bench/cmd_vs_iconv"
mkdir -p "$data"
utf8="$data/korean-50M.utf8"
iso="$data/korean-50M.iso2022kr"
make_korean_corpus $((50 * 1000 * 1000)) "$utf8" "$iso"
ls -l "$utf8" "$iso"

# Both commands write into files of their own; each result is checked once.

measure "UTF-8 to ISO-2022-KR" "exec $cmd -f UTF-8 -t ISO-2022-KR $utf8 > $data/fwd.icvconv" \
  "exec iconv -f UTF-8 -t ISO-2022-KR $utf8 > $data/fwd.iconv"
measure "ISO-2022-KR to UTF-8" "exec $cmd -f ISO-2022-KR -t UTF-8 $iso > $data/rev.icvconv" \
  "exec iconv -f ISO-2022-KR -t UTF-8 $iso > $data/rev.iconv"

iconv -f ISO-2022-KR -t UTF-8 "$data/fwd.icvconv" | cmp - "$utf8"
cmp "$data/rev.icvconv" "$utf8"
echo "outputs checked: both directions give back the text"
