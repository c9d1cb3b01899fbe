#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Throughput of the iso2022kr-icv codec against Python's own iso2022_kr on
the same Korean text (bench/make_corpus.py's: the system's Korean message
catalogues, else samples/korean.txt): MB-size strings both ways, 16-character
strings, and the incremental classes fed line by line.  Each row is the best
of several runs; the ratio is Python's time over this codec's.

  python3 python/bench/compare.py [--chars N] [--repeat N]

with the package importable (the test's virtual environment has it:
build/release/python/venv/bin/python)."""

import argparse
import codecs
import os
import sys
import time

import icvcodec  # noqa: F401  (registers the codec)

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "bench"))
import make_corpus  # noqa: E402

PY, ICV = "iso2022_kr", "iso2022kr-icv"


def best_time(fn, repeat, min_time=0.2):
    """Seconds per call of fn: the best of `repeat` runs of enough calls to
    take min_time."""
    loops = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(loops):
            fn()
        if time.perf_counter() - t0 >= min_time:
            break
        loops *= 2
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(loops):
            fn()
        best = min(best, (time.perf_counter() - t0) / loops)
    return best


def rows(text, repeat):
    data = text.encode(PY)
    assert text.encode(ICV) == data and data.decode(ICV) == text
    short = text[1000:1016]
    short_data = short.encode(PY)
    lines = text[:200000].splitlines(True)
    line_data = [line.encode(PY) for line in lines]

    def incremental_encode(codec):
        enc = codecs.getincrementalencoder(codec)()
        for line in lines:
            enc.encode(line)
        enc.encode("", True)

    def incremental_decode(codec):
        dec = codecs.getincrementaldecoder(codec)()
        for line in line_data:
            dec.decode(line)
        dec.decode(b"", True)

    mb = "%.1f MB" % (len(data) / 1e6)
    return [
        ("str.encode, %d characters (%s)" % (len(text), mb), lambda c: text.encode(c), len(text)),
        ("bytes.decode, %s (%d characters)" % (mb, len(text)), lambda c: data.decode(c), len(text)),
        ("str.encode, 16 characters", lambda c: short.encode(c), 16),
        ("bytes.decode, 16 characters", lambda c: short_data.decode(c), 16),
        ("IncrementalEncoder, %d lines" % len(lines), incremental_encode, sum(map(len, lines))),
        ("IncrementalDecoder, %d lines" % len(lines), incremental_decode, sum(map(len, lines))),
    ]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--chars", type=int, default=1000000, help="characters of the MB-size text")
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args()
    source, origin = make_corpus.korean_source()
    text = make_corpus.repeat_to(make_corpus.restrict(source), args.chars)
    print("Korean text from %s; Python %s" % (origin, sys.version.split()[0]))
    print()
    print("| case | iso2022_kr | iso2022kr-icv | ratio |")
    print("|---|---|---|---|")
    for name, fn, chars in rows(text, args.repeat):
        theirs = best_time(lambda: fn(PY), args.repeat)
        ours = best_time(lambda: fn(ICV), args.repeat)
        if chars >= 100000:
            cell = lambda t: "%.2f ms" % (t * 1e3)
        else:
            cell = lambda t: "%.0f ns" % (t * 1e9) if t < 1e-5 else "%.2f ms" % (t * 1e3)
        print("| %s | %s | %s | %.2f |" % (name, cell(theirs), cell(ours), theirs / ours))


if __name__ == "__main__":
    main()
