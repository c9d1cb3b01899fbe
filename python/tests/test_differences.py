# SPDX-License-Identifier: MIT
"""Where this codec and Python's iso2022_kr differ, and why.  Each row holds
both outcomes, so a change on either side shows here.

Writing:
  - U+000E, U+000F and U+001B: Python's codec writes them as the bytes SO,
    SI and ESC, which a reader takes for shifts or the start of a
    designation; here they have no counterpart (the core writes "?" or
    calls them non-identical), so they go to the error handler.
  - U+B894, U+C330, U+C3BC, U+C4D4, U+CB2C and U+F700..U+F7BB (but
    U+F759..U+F75D): the core's KS X 1001 table has the user-defined rows
    0x49 and 0x7E, with these five syllables and the private-use block;
    Python's table lacks them.  (U+F759..U+F75D share their cells with the
    five syllables, U+FEFF would be taken for a byte-order mark and
    U+3400..U+3D2D for Unicode 1.1 Hangul: both codecs refuse those.)
  - After a final call (or reset) the encoder is in its initial state, so
    the next Korean text is announced again; Python's remembers it was.

Reading (all of it input that RFC 1557 does not allow):
  - SO before any designation: KS X 1001 here, ASCII in Python's codec.
  - ESC ( B: Python takes it for ASCII into G0; here it is illegal.
  - Control bytes while SO is in effect: Python passes them (and a line
    end ends SO); here they are illegal, as RFC 1557 puts SI before them.
  - ESC $ ) C while SO is in effect: here it returns to ASCII, Python's
    codec stays in SO.
  - The length of an illegal sequence: here a byte that cannot begin a
    pair is illegal alone and a bad second byte makes a pair of both;
    Python takes every two bytes in SO as a pair.  A broken designation
    is illegal up to where it breaks here, whole in Python's codec.
  - The user-defined rows 0x49 and 0x7E read as above; Python refuses them.
"""

import codecs

import pytest

from conftest import ICV, PY, decoded, encoded

ERR = "illegal multibyte sequence"

ENCODE_ROWS = [
    # text, this codec, Python's
    ("a\x0eb", ("error", 1, 2, ERR), b"a\x0eb"),
    ("\x0f", ("error", 0, 1, ERR), b"\x0f"),
    ("\x1b$)C", ("error", 0, 1, ERR), b"\x1b$)C"),
    ("\ub894", b"\x1b$)C\x0eIz\x0f", ("error", 0, 1, ERR)),
    ("\ucb2c", b"\x1b$)C\x0eI~\x0f", ("error", 0, 1, ERR)),
    ("\uf700", b"\x1b$)C\x0eI!\x0f", ("error", 0, 1, ERR)),
    ("\uf7bb", b"\x1b$)C\x0e~~\x0f", ("error", 0, 1, ERR)),
    # the same in both
    ("\uf759", ("error", 0, 1, ERR), ("error", 0, 1, ERR)),
    ("a\ufeffb", ("error", 1, 2, ERR), ("error", 1, 2, ERR)),
    ("\u3400", ("error", 0, 1, ERR), ("error", 0, 1, ERR)),
    ("\u3d2d", ("error", 0, 1, ERR), ("error", 0, 1, ERR)),
]


@pytest.mark.parametrize("text, ours, theirs", ENCODE_ROWS)
def test_writing(text, ours, theirs):
    assert encoded(text, ICV) == ours
    assert encoded(text, PY) == theirs


@pytest.mark.parametrize("text", ["\ub894\uc330\uc3bc\uc4d4\ucb2c", "".join(map(chr, range(0xF700, 0xF759))),
                                  "".join(map(chr, range(0xF75E, 0xF7BC)))])
def test_the_user_defined_rows_read_back(text):
    assert text.encode(ICV).decode(ICV) == text


def test_the_next_text_after_a_final_call_is_announced_again():
    ours, theirs = codecs.getincrementalencoder(ICV)(), codecs.getincrementalencoder(PY)()
    assert ours.encode("가", True) == theirs.encode("가", True) == b"\x1b$)C\x0e0!\x0f"
    assert ours.encode("나", True) == b"\x1b$)C\x0e3*\x0f"
    assert theirs.encode("나", True) == b"\x0e3*\x0f"


DECODE_ROWS = [
    # bytes, this codec, Python's
    (b"\x0e0!\x0f", "가", "0!"),
    (b"ab\x1b(Bc", ("error", 2, 4, ERR), "abc"),
    (b"\x1b$)C\x0e0!\n0!\x0f", ("error", 7, 8, ERR), "가\n0!"),
    (b"\x1b$)C\x0e\x00\x0f", ("error", 5, 6, ERR), "\x00"),
    (b"\x1b$)C\x0e0!\x1b\x0f", ("error", 7, 9, ERR), "가\x1b\x0f"),
    (b"\x1b$)C\x0e\x1b$)C0!\x0f", "0!", "가"),
    (b"\x1b$)C\x0e\x7f!\x0f", ("error", 5, 6, ERR), ("error", 5, 7, ERR)),
    (b"\x1b$)C\x0e \x0f", ("error", 5, 6, ERR), ("error", 5, 7, ERR)),
    (b"\x1b$)D", ("error", 0, 2, ERR), ("error", 0, 4, ERR)),
    (b"\x1b$)C\x0eI!\x0f", "\uf700", ("error", 5, 7, ERR)),
    (b"\x1b$)C\x0eIz\x0f", "\ub894", ("error", 5, 7, ERR)),
    # the same in both
    (b"\x1b$)C\x0e0\x7f\x0f", ("error", 5, 7, ERR), ("error", 5, 7, ERR)),
    (b"\x1b$)C\x0e\x0e0!\x0f\x0f", "가", "가"),
    (b"\x1b$)C\x1b$)Ca", "a", "a"),
]


@pytest.mark.parametrize("data, ours, theirs", DECODE_ROWS)
def test_reading(data, ours, theirs):
    assert decoded(data, ICV) == ours
    assert decoded(data, PY) == theirs
