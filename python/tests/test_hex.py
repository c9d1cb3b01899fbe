# SPDX-License-Identifier: MIT
"""The -hex codec: any bytes, read as UTF-8 with surrogateescape, go to
7-bit ISO-2022-KR and come back as the same bytes; any text without
lone surrogates comes back as itself; and the hex strings are those that
icvconv writes for the same bytes."""

import os
import random
import subprocess

import pytest

from conftest import HEX

ICVCONV = os.environ.get("ICVCONV")


def random_bytes(rng, n):
    """Bytes of all kinds: ASCII, UTF-8 of Korean and other characters, and
    stray bytes that are not UTF-8."""
    parts = []
    while len(parts) < n:
        kind = rng.randrange(4)
        if kind == 0:
            parts.append(bytes([rng.randrange(128)]))
        elif kind == 1:
            parts.append(chr(rng.randrange(0xAC00, 0xD7A4)).encode())
        elif kind == 2:
            parts.append(chr(rng.choice([rng.randrange(0x80, 0x800), rng.randrange(0x800, 0xD800),
                                         rng.randrange(0x10000, 0x110000)])).encode())
        else:
            parts.append(bytes([rng.randrange(256)]))
    return b"".join(parts)


@pytest.mark.parametrize("seed", range(8))
def test_random_bytes_come_back(seed):
    rng = random.Random(seed)
    for _ in range(300):
        raw = random_bytes(rng, rng.randrange(40))
        text = raw.decode("utf-8", "surrogateescape")
        data = text.encode(HEX, "surrogateescape")
        assert max(data, default=0) < 0x80
        back = data.decode(HEX, "surrogateescape")
        assert back == text
        assert back.encode("utf-8", "surrogateescape") == raw


def test_random_text_comes_back():
    rng = random.Random(99)
    for _ in range(500):
        text = "".join(chr(rng.choice([rng.randrange(0x80), rng.randrange(0xAC00, 0xD7A4),
                                       rng.randrange(0xE000, 0x110000), 0xFEFF, 0x3400, 0xF759, 0xB894,
                                       rng.randrange(0x80, 0xD800)]))
                       for _ in range(rng.randrange(30)))
        if "NI--" in text or "IL--" in text:
            continue
        assert text.encode(HEX).decode(HEX) == text


def test_what_the_hex_strings_spell():
    assert "é".encode(HEX) == b"NI--C3NI--A9"
    assert "\ufeff".encode(HEX) == b"NI--EFNI--BBNI--BF"
    assert "a\udc80".encode(HEX, "surrogateescape") == b"aIL--80"
    assert "\udce2\udc82".encode(HEX, "surrogateescape") == b"IL--E2IL--82"
    assert b"NI--c3NI--a9".decode(HEX) == "é"


def test_lone_surrogates_go_to_the_handler():
    with pytest.raises(UnicodeEncodeError) as e:
        "가\ud800".encode(HEX)
    assert (e.value.encoding, e.value.start, e.value.end) == ("iso2022kr-icv-hex", 1, 2)
    assert "가\ud800".encode(HEX, "replace") == b"\x1b$)C\x0e0!\x0f?"


def test_restored_bytes_that_are_not_utf8_go_to_the_handler():
    data = b"aIL--80b"
    with pytest.raises(UnicodeDecodeError) as e:
        data.decode(HEX)
    assert (e.value.object, e.value.start, e.value.end) == (b"a\x80b", 1, 2)
    assert data.decode(HEX, "replace") == "a\ufffdb"
    assert b"IL--E2IL--82".decode(HEX, "backslashreplace") == "\\xe2\\x82"


def test_illegal_input_goes_to_the_handler_at_its_place():
    with pytest.raises(UnicodeDecodeError) as e:
        b"NI--C3NI--A9\x80".decode(HEX)
    assert (e.value.object, e.value.start, e.value.end) == (b"NI--C3NI--A9\x80", 12, 13)


@pytest.mark.skipif(ICVCONV is None, reason="the build tree's icvconv is not named by $ICVCONV")
def test_the_hex_strings_are_those_of_icvconv():
    rng = random.Random(7)
    raws = [random_bytes(rng, rng.randrange(1, 40)) for _ in range(200)]
    # U+FEFF and U+3400..U+3D2D the command writes as the core does.
    raws = [r for r in raws if not any(c == "\ufeff" or "\u3400" <= c <= "\u3d2d" or "\uf759" <= c <= "\uf75d"
                                       for c in r.decode("utf-8", "replace"))]
    sep = b"\n"
    joined = sep.join(raws)
    cmd = [ICVCONV, "-f", "UTF-8", "-t", "ISO-2022-KR", "--illegal=hex", "--non-identical=hex"]
    want = subprocess.run(cmd, input=joined, capture_output=True, check=True).stdout
    got = joined.decode("utf-8", "surrogateescape").encode(HEX, "surrogateescape")
    assert got == want
