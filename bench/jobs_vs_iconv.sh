#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# icvconv -j 1, 2 and 3 against the C library's iconv(1) on 1 GB of Korean
# text, in both directions, whole processes timed from outside, with the
# peak resident memory of each, and the outputs of -j 2 and -j 3 compared
# byte for byte with -j 1's.
#   bench/jobs_vs_iconv.sh [BUILD_DIR] [RUNS]
# BUILD_DIR defaults to the release preset's (built when missing).  Times
# with PAIRED_TIMER when set, a command run as
#   $PAIRED_TIMER --vs 'B' -- A ...
# that times A and B in turn; else with hyperfine, else with bash's time.
# Peak memory comes from GNU time (/usr/bin/time).
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
. "$src/bench/command_timing.sh"
build="$(realpath -m "${1:-$src/build/release}")"
runs="${2:-5}"
if [ ! -x "$build/host/icvconv" ]; then
  (cd "$src" && cmake --preset release && cmake --build --preset release --target icvconv)
fi
cmd="$build/host/icvconv"
echo "processors: $(nproc)"

# The input: the Korean sample repeated to 1 GB, and its ISO-2022-KR form
# as the C library writes it.
data="$build/bench/jobs_vs_iconv"
mkdir -p "$data"
utf8="$data/korean-1G.utf8"
iso="$data/korean-1G.iso2022kr"
make_korean_corpus $((1000 * 1000 * 1000)) "$utf8" "$iso"
ls -l "$utf8" "$iso"


peak() {
  /usr/bin/time -f "$1: peak RSS %M KiB, %e s wall, %U s user, %S s system" sh -c "$2"
}

# Both commands write into files of their own.
directions=("UTF-8 ISO-2022-KR $utf8 fwd" "ISO-2022-KR UTF-8 $iso rev")
for d in "${directions[@]}"; do
  read -r from to in tag <<< "$d"
  for j in 1 2 3; do
    measure "$from to $to, icvconv -j $j" "exec $cmd -j $j -f $from -t $to $in > $data/$tag.j$j" \
      "exec iconv -f $from -t $to $in > $data/$tag.iconv"
  done
done
for d in "${directions[@]}"; do
  read -r from to in tag <<< "$d"
  for j in 1 2 3; do
    peak "$from to $to, icvconv -j $j" "exec $cmd -j $j -f $from -t $to $in > $data/$tag.j$j"
  done
  peak "$from to $to, iconv(1)" "exec iconv -f $from -t $to $in > $data/$tag.iconv"
done

for tag in fwd rev; do
  cmp "$data/$tag.j1" "$data/$tag.j2"
  cmp "$data/$tag.j1" "$data/$tag.j3"
done
iconv -f ISO-2022-KR -t UTF-8 "$data/fwd.j1" | cmp - "$utf8"
cmp "$data/rev.j1" "$utf8"
echo "outputs checked: -j 2 and -j 3 write what -j 1 writes, and both directions give back the text"
