#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the seed corpora and dictionaries of the fuzz targets.

Usage:
  python3 fuzz/make_seeds.py <output directory>

Creates <output>/<target>/seed-NNN for fuzz_module, fuzz_reader,
fuzz_reader_utf8, fuzz_roundtrip, fuzz_utf8, fuzz_compose and
fuzz_bound_loop, and <output>/<target>.dict.  Korean text comes from samples/korean.txt.

Each target reads its input with libFuzzer's FuzzedDataProvider: numbers
are taken from the end of the input, most significant byte first, and the
text is what remains at the front.  A seed is therefore the text followed by
the numbers in reverse order of reading.
"""

import os
import random
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SAMPLE = os.path.join(REPO, "samples", "korean.txt")

# Flag bits of conv_flags.
NUL_SKIP = 0x1
ILLEGAL_SUBSTITUTE = 0x2
ILLEGAL_DROP = 0x100
ILLEGAL_HEX = 0x200
ILLEGAL_UNHEX = 0x400
NON_ID_DROP = 0x800
NON_ID_HEX = 0x1000
NON_ID_UNHEX = 0x2000
NON_ID_TRANSLIT = 0x4000

# Limits the targets pass to ConsumeIntegralInRange.
MAX_STEPS = 48
ONE_SHOT_AMPLE = 128  # one-shot room choices from here on mean room to spare
MODULE_ADVANCE_MAX, MODULE_ROOM_MAX = 64, 40
READER_ADVANCE_MAX, READER_ROOM_MAX = 32, 400
READER_UTF8_ADVANCE_MAX, READER_UTF8_ROOM_MAX = 32, 120
WRITE_ADVANCE_MAX, WRITE_ROOM_MAX = 64, 40
READ_ADVANCE_MAX, READ_ROOM_MAX = 32, 48
UTF8_ADVANCE_MAX, UTF8_ROOM_MAX = 48, 60
BOUND_ADVANCE_MAX, BOUND_ROOM_MAX = 64, 200

# Values of the action byte of a step (fuzz_support.h, fuzz_roundtrip.cpp).
NO_ACTION = 31
FLUSH_ACTION = 11
ROUNDTRIP_FLUSH = 8


class Numbers:
    """The numbers of one seed in the order the target reads them."""

    def __init__(self):
        self.read_order = bytearray()

    def _put(self, value, nbytes):
        self.read_order += value.to_bytes(nbytes, "big")

    def in_range(self, value, high):
        """ConsumeIntegralInRange(0, high): as many bytes as high needs."""
        assert 0 <= value <= high
        nbytes = max(1, (high.bit_length() + 7) // 8)
        self._put(value, nbytes)

    def u8(self, value):
        self._put(value, 1)

    def u32(self, value):
        self._put(value, 4)

    def i32(self, value):
        self._put(value + 2**31, 4)

    def plan(self, steps, advance_max, room_max):
        self.in_range(len(steps), MAX_STEPS)
        for advance, room, action in steps:
            self.in_range(min(advance, advance_max), advance_max)
            self.in_range(min(room, room_max), room_max)
            self.u8(action)
            self.i32(0)

    def seed(self, text):
        return bytes(text) + bytes(reversed(self.read_order))


def ucs4le(code_points):
    return b"".join(c.to_bytes(4, "little") for c in code_points)


def ucs4le_text(s):
    return ucs4le(ord(c) for c in s)


def korean_lines():
    with open(SAMPLE, encoding="utf-8") as f:
        return [line for line in f.read().splitlines() if line]


def even_steps(total, advance, room, action=NO_ACTION):
    return [(advance, room, action)] * min(MAX_STEPS, total // max(advance, 1) + 1)


def module_seeds(lines):
    texts = [ucs4le_text(line + "\n") for line in lines]
    texts += [
        ucs4le_text("\n".join(lines)),
        ucs4le_text("가A나\x0e\x0f\x1bB"),
        ucs4le_text("aNI--41b NI--e9 NI--4G IL--41 NIL--41 xNI-"),
        ucs4le_text("한NI--41글"),
        ucs4le_text("café 😀 ①漢字"),
        ucs4le([0x41, 0xFEFF, 0xAC00, 0xD800, 0x42, 0xFFFE, 0x80000000, 0x7FFFFFFF, 0x110000]),
        ucs4le([0xF700, 0xF759, 0xF75E, 0xF7BB, 0xF7BC, 0xF900, 0xFA0B, 0x3400, 0x3D2D]),
        ucs4le_text("ab\x00cd가\x00") + b"\x41\x00",
        ucs4le_text("가나다") + b"\x00\xac",
        b"\x41\x00\x00",
    ]
    flag_sets = [0, ILLEGAL_SUBSTITUTE, ILLEGAL_DROP, ILLEGAL_HEX, NON_ID_DROP, NON_ID_HEX,
                 NON_ID_UNHEX, ILLEGAL_UNHEX, NON_ID_UNHEX | ILLEGAL_UNHEX,
                 NON_ID_HEX | ILLEGAL_HEX | NON_ID_UNHEX, NON_ID_TRANSLIT,
                 NUL_SKIP | ILLEGAL_SUBSTITUTE, 0x8003]
    seeds = []
    for i, text in enumerate(texts):
        for j, flags in enumerate(flag_sets):
            if (i + j) % 3:
                continue
            for steps in ([], even_steps(len(text), 4, 3), even_steps(len(text), 7, 24),
                          [(10, 1, NO_ACTION), (3, 0, FLUSH_ACTION), (64, 40, 4)]):
                n = Numbers()
                n.u32(flags)
                n.u8(ONE_SHOT_AMPLE if j % 2 else len(text) % ONE_SHOT_AMPLE)
                n.plan(steps, MODULE_ADVANCE_MAX, MODULE_ROOM_MAX)
                seeds.append(n.seed(text))
    return seeds


def reader_seeds(lines, advance_max, room_max):
    texts = [line.encode("iso2022_kr") for line in lines]
    texts += [
        "\n".join(lines).encode("iso2022_kr"),
        b"\x1b$)C\x0e\x30\x21\x0f\x41",
        b"\x0e\x30\x21\x0f",
        b"\x1b$)C\x0e",
        b"\x1b$)",
        b"\x1b(B\x42",
        b"\x1b$)C\x0e\x30\x0f\x41",
        b"\x0e\x20\x0a\x7f\x0f\x80\xff\x00",
        b"\x1b$)C\x0eNI--41\x0fNI--41IL--e9",
        b"\x0e\x49\x21\x7e\x7e\x49\x7a\x2f\x7e\x0f",
    ]
    flag_sets = [0, ILLEGAL_HEX, NON_ID_HEX, ILLEGAL_HEX | NON_ID_HEX, ILLEGAL_DROP,
                 ILLEGAL_SUBSTITUTE, NON_ID_UNHEX | ILLEGAL_UNHEX, ILLEGAL_HEX | ILLEGAL_UNHEX]
    seeds = []
    for i, text in enumerate(texts):
        for j, flags in enumerate(flag_sets):
            if (i + j) % 2:
                continue
            for steps in ([], even_steps(len(text), 1, 4), even_steps(len(text), 5, 400),
                          [(4, 2, NO_ACTION), (1, 0, FLUSH_ACTION), (32, 48, 4)]):
                n = Numbers()
                n.u32(flags)
                n.plan(steps, advance_max, room_max)
                seeds.append(n.seed(text))
    return seeds


def roundtrip_seeds():
    # Two bytes per character: the top bit picks ASCII, the rest an index.
    rng = random.Random(1557)
    seeds = []
    for length, wide_share in ((8, 0.5), (64, 0.9), (200, 0.3), (400, 1.0)):
        text = bytearray()
        for _ in range(length):
            v = rng.randrange(0x8000)
            if rng.random() >= wide_share:
                v |= 0x8000
            text += v.to_bytes(2, "little")
        for write, read in (([], []),
                            (even_steps(4 * length, 5, 3), even_steps(4 * length, 3, 4)),
                            (even_steps(4 * length, 13, 9, ROUNDTRIP_FLUSH), even_steps(4 * length, 1, 48))):
            n = Numbers()
            n.plan(write, WRITE_ADVANCE_MAX, WRITE_ROOM_MAX)
            n.plan(read, READ_ADVANCE_MAX, READ_ROOM_MAX)
            seeds.append(n.seed(text))
    return seeds


def utf8_seeds(lines):
    texts = [(line + "\n").encode("utf-8") for line in lines]
    texts += [
        "\n".join(lines).encode("utf-8"),
        "가A나\x0e\x0f\x1bB\ufeffé😀\u3400".encode("utf-8"),
        "aNI--41b NI--e9 IL--C3IL--A9 NI--4G".encode("utf-8"),
        b"\xf0\x9f\x98b\xe0\x80\x80\xed\xa0\x80\xf4\x90\x80\x80\xc0\xaf\x80\xff\xef\xbf\xbe",
        "한국".encode("utf-8") + b"\xea\xb0",
        b"ab\x00cd",
    ]
    flag_sets = [0, ILLEGAL_SUBSTITUTE, ILLEGAL_DROP, ILLEGAL_HEX, NON_ID_HEX, ILLEGAL_HEX | NON_ID_HEX,
                 NON_ID_UNHEX | ILLEGAL_UNHEX, NON_ID_DROP]
    seeds = []
    for i, text in enumerate(texts):
        for j, flags in enumerate(flag_sets):
            if (i + j) % 2:
                continue
            for steps in ([], even_steps(len(text), 1, 5), even_steps(len(text), 5, 60),
                          [(7, 2, NO_ACTION), (2, 0, FLUSH_ACTION), (48, 60, 4)]):
                n = Numbers()
                n.u32(flags)
                n.plan(steps, UTF8_ADVANCE_MAX, UTF8_ROOM_MAX)
                seeds.append(n.seed(text))
    return seeds


def utf8_dict():
    return [w.encode("utf-8") for w in ("NI--", "IL--", "가", "한", "\ufeff", "\ufffe", "😀", "é")] + [
        b"\xed\xa0", b"\xf4\x90", b"\xe0\x80", b"\xc0", b"\x80"]


def compose_seeds():
    # Every byte string is a valid input: it picks the table, the text and
    # the cuts.  Random ones of a few sizes start the search.
    rng = random.Random(2007)
    return [bytes(rng.randrange(256) for _ in range(length))
            for length in (16, 64, 128, 256, 512) for _ in range(4)]


def bound_loop_seeds(lines):
    # The composition (fuzz_bound_loop.cpp: UCS-4LE, ISO-2022-KR, UTF-8 to
    # ISO-2022-KR, ISO-2022-KR to UTF-8) and texts in its source encoding.
    korean = "\n".join(lines)
    words = korean.split()
    mixed = " ".join(words[i % len(words)] if i % 20 == 0 else w  # every 20th word Korean
                     for i, w in enumerate("the quick brown fox jumps over the lazy dog".split() * 8))
    plain = [korean, mixed, "가A나\x0e\x0f\x1bB\ufeffé😀\u3400", "aNI--41b NI--e9 IL--C3IL--A9",
             "ab\x00cd가\x00", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 한국어 " * 3]
    iso = [t.encode("iso2022_kr", errors="replace") for t in (korean, mixed)] + [
        b"\x1b$)C\x0e\x30\x21\x0f\x41", b"\x0e\x30\x21\x0f", b"\x1b$)C\x0e\x30\x0f\x41",
        b"\x0e\x20\x0a\x7f\x0f\x80\xff\x00", b"\x1b$)C\x0eNI--41\x0fNI--41IL--e9",
        b"\x0e\x49\x21\x7e\x7e\x49\x7a\x2f\x7e\x0f", b"\x1b$)C\x0e\x30\x21\x1b$)C\x30\x22\x0f"]
    sources = [
        [ucs4le_text(t) for t in plain] + [ucs4le([0x41, 0xFEFF, 0xAC00, 0xD800, 0xFFFE, 0x80000000, 0x110000])],
        iso,
        [t.encode("utf-8") for t in plain] + [b"\xf0\x9f\x98b\xe0\x80\x80\xed\xa0\x80\xc0\xaf\x80\xff"],
        iso,
    ]
    flag_sets = [0, ILLEGAL_SUBSTITUTE, ILLEGAL_DROP | NON_ID_DROP, ILLEGAL_HEX | NON_ID_HEX,
                 NON_ID_UNHEX | ILLEGAL_UNHEX, NON_ID_TRANSLIT, NUL_SKIP]
    seeds = []
    for composition, texts in enumerate(sources):
        for i, text in enumerate(texts):
            text = text[:4096]
            for j, flags in enumerate(flag_sets):
                if (i + j) % 3:
                    continue
                for steps in ([], even_steps(len(text), 5, 7), even_steps(len(text), 64, 200),
                              [(9, 3, NO_ACTION), (2, 0, FLUSH_ACTION), (64, 70, 4)]):
                    n = Numbers()
                    n.in_range(composition, 3)
                    n.u32(flags)
                    n.u8(j % 2)
                    n.plan(steps, BOUND_ADVANCE_MAX, BOUND_ROOM_MAX)
                    seeds.append(n.seed(text))
    return seeds


def dict_entry(data):
    return '"' + "".join(chr(b) if 0x20 <= b < 0x7F and b not in b'"\\' else "\\x%02X" % b
                         for b in data) + '"'


def module_dict():
    words = [ucs4le_text(w) for w in ("NI--", "IL--", "가", "한", "漢", "①", "é", "\x0e", "\x1b")]
    words += [ucs4le([v]) for v in (0xFEFF, 0xD800, 0xFFFE, 0x80000000, 0xF700, 0xF7BB, 0x3400, 0x10000)]
    return words


def reader_dict():
    return [b"\x1b$)C", b"\x0e", b"\x0f", b"\x1b", b"\x0e\x30\x21", b"\x0e\x49\x21", b"NI--", b"IL--"]


def write_corpus(out_dir, target, seeds, words):
    directory = os.path.join(out_dir, target)
    os.makedirs(directory, exist_ok=True)
    for i, seed in enumerate(seeds):
        with open(os.path.join(directory, "seed-%03d" % i), "wb") as f:
            f.write(seed)
    if words:
        with open(os.path.join(out_dir, target + ".dict"), "w") as f:
            f.writelines(dict_entry(w) + "\n" for w in words)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out_dir = sys.argv[1]
    lines = korean_lines()
    write_corpus(out_dir, "fuzz_module", module_seeds(lines), module_dict())
    write_corpus(out_dir, "fuzz_reader", reader_seeds(lines, READER_ADVANCE_MAX, READER_ROOM_MAX), reader_dict())
    write_corpus(out_dir, "fuzz_reader_utf8",
                 reader_seeds(lines, READER_UTF8_ADVANCE_MAX, READER_UTF8_ROOM_MAX), reader_dict())
    write_corpus(out_dir, "fuzz_roundtrip", roundtrip_seeds(), [])
    write_corpus(out_dir, "fuzz_utf8", utf8_seeds(lines), utf8_dict())
    write_corpus(out_dir, "fuzz_compose", compose_seeds(), [])
    write_corpus(out_dir, "fuzz_bound_loop", bound_loop_seeds(lines), module_dict() + reader_dict() + utf8_dict())


if __name__ == "__main__":
    main()
