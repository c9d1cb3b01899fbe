# SPDX-License-Identifier: MIT
"""Python's error handlers through the handler protocol: each handler's
result here is what the same handler gives on Python's own iso2022_kr, and
the handler sees the same exceptions, in the same order."""

import codecs

import pytest

from conftest import ICV, PY, decoded, encoded

ENCODE_TEXTS = [
    "aé", "é가", "가é나", "éé", "가éé나\n", "가\ud800나", "😀가", "a\udc80b", "가\udcff", "\ufeff가",
    "가\u3400", "x" * 100 + "é" + "가" * 3000 + "é", "가" * 20000 + "é" + "a" * 20000 + "\ud800가",
    "😀" + "가" * 20000 + "é",
]
ENCODE_HANDLERS = ["strict", "ignore", "replace", "backslashreplace", "xmlcharrefreplace", "namereplace",
                   "surrogateescape", "surrogatepass"]

DECODE_DATA = [
    b"ab\x80c", b"\x1b$)C\x0e\"h\x0f", b"\x1b$)C\x0e0\x7f\x0f", b"ab\x1b$)C\x0e0!0", b"\x1b$)",
    b"\x1b$)C\x0e0!\xb0\xa1\x0f", b"\xff\xfe", b"\x1b$)C\x0e0!\x0f" * 3 + b"\x80" + b"a" * 5000 + b"\x80",
    b"\x1b$)C\x0e0", b"\x1b$)C\x0e0 !\x0f", b"\x1b$)C\x0e" + b"0!" * 40000 + b"\x0f\x80" + b"a" * 70000 + b"\xff",
]
# The last three refuse to decode, or to decode anything but UTF.
DECODE_HANDLERS = ["strict", "ignore", "replace", "backslashreplace", "surrogateescape", "surrogatepass",
                   "xmlcharrefreplace", "namereplace"]


@pytest.mark.parametrize("handler", ENCODE_HANDLERS)
@pytest.mark.parametrize("text", ENCODE_TEXTS)
def test_encode_handlers(text, handler):
    assert encoded(text, ICV, handler) == encoded(text, PY, handler)


@pytest.mark.parametrize("handler", DECODE_HANDLERS)
@pytest.mark.parametrize("data", DECODE_DATA)
def test_decode_handlers(data, handler):
    assert decoded(data, ICV, handler) == decoded(data, PY, handler)


def test_strict_names_the_codec_and_the_object():
    text = "가é"
    with pytest.raises(UnicodeEncodeError) as e:
        text.encode(ICV)
    assert (e.value.encoding, e.value.object, e.value.start, e.value.end) == ("iso2022kr-icv", text, 1, 2)
    data = b"ab\x80c"
    with pytest.raises(UnicodeDecodeError) as e:
        data.decode(ICV)
    assert (e.value.encoding, e.value.object, e.value.start, e.value.end) == ("iso2022kr-icv", data, 2, 3)


class Recorder:
    """A registered handler that records what it is given and answers from
    the exception and how often it saw this start before: (replacement,
    where to go on relative to the error's end)."""

    def __init__(self, name, answer):
        self.seen = []
        self.answer = answer
        codecs.register_error(name, self)

    def __call__(self, exc):
        before = sum(1 for s in self.seen if s[2] == exc.start)
        self.seen.append((type(exc).__name__, exc.object, exc.start, exc.end, exc.reason))
        rep, skip = self.answer(exc, before)
        return rep, exc.end + skip


CUSTOM_ENCODE = [
    # name, answer, texts
    ("icvtest.korean", lambda e, n: ("다", 0), ["가é나", "aéb", "éé"]),
    ("icvtest.bytes", lambda e, n: (b"XY", 0), ["가é나", "aé"]),
    ("icvtest.skip", lambda e, n: ("", 1), ["éab", "가éé나", "é"]),
    ("icvtest.back", lambda e, n: ("<", -2) if n == 0 else ("", 0), ["가é", "ab가é", "a가bé"]),
]


@pytest.mark.parametrize("name, answer, texts", CUSTOM_ENCODE)
def test_registered_encode_handlers(name, answer, texts):
    for text in texts:
        ours, theirs = Recorder(name, answer), None
        got = encoded(text, ICV, name)
        theirs = Recorder(name, answer)
        want = encoded(text, PY, name)
        assert got == want, text
        assert [s[1:] for s in ours.seen] == [s[1:] for s in theirs.seen]


CUSTOM_DECODE = [
    ("icvtest.dkorean", lambda e, n: ("다", 0), [b"ab\x80c", b"\x1b$)C\x0e\"h0!\x0f"]),
    ("icvtest.dskip", lambda e, n: ("?", 1), [b"\x80\x80ab", b"a\x80"]),
    ("icvtest.dback", lambda e, n: ("<", -2) if n == 0 else ("", 0), [b"ab\x80", b"\x1b$)C\x0e0!\"h\x0f"]),
]


@pytest.mark.parametrize("name, answer, datas", CUSTOM_DECODE)
def test_registered_decode_handlers(name, answer, datas):
    for data in datas:
        ours = Recorder(name, answer)
        got = decoded(data, ICV, name)
        theirs = Recorder(name, answer)
        want = decoded(data, PY, name)
        assert got == want, data
        assert [s[2:] for s in ours.seen] == [s[2:] for s in theirs.seen]


@pytest.mark.parametrize("answer, error", [
    (lambda e: ("x", len(e.object) + 1), IndexError),
    (lambda e: "x", TypeError),
    (lambda e: ("x", "1"), TypeError),
    (lambda e: (1, 1), TypeError),
])
def test_bad_handler_answers(answer, error):
    codecs.register_error("icvtest.bad", answer)
    with pytest.raises(error):
        "가é".encode(ICV, "icvtest.bad")
    with pytest.raises(error):
        "가é".encode(PY, "icvtest.bad")
    with pytest.raises(error):
        b"a\x80".decode(ICV, "icvtest.bad")


def test_a_negative_position_counts_from_the_end():
    codecs.register_error("icvtest.neg", lambda e: ("<%d>" % e.start, -1))
    assert "é가b".encode(ICV, "icvtest.neg") == "é가b".encode(PY, "icvtest.neg")
    assert b"\x80ab".decode(ICV, "icvtest.neg") == b"\x80ab".decode(PY, "icvtest.neg")


def test_a_replacement_without_counterpart_is_an_error():
    codecs.register_error("icvtest.same", lambda e: ("é", e.end))
    with pytest.raises(UnicodeEncodeError):
        "aé".encode(ICV, "icvtest.same")


def test_an_unknown_handler_is_a_lookup_error():
    with pytest.raises(LookupError):
        "é".encode(ICV, "icvtest.none")
    with pytest.raises(LookupError):
        b"\x80".decode(ICV, "icvtest.none")
    assert "a".encode(ICV, "icvtest.none") == b"a"


def test_incremental_objects_use_their_errors_attribute():
    enc = codecs.getincrementalencoder(ICV)("replace")
    assert enc.errors == "replace"
    assert enc.encode("가é", True) == b"\x1b$)C\x0e0!\x0f?"
    enc.errors = "xmlcharrefreplace"
    assert enc.encode("é", True) == b"&#233;"
    dec = codecs.getincrementaldecoder(ICV)("ignore")
    assert dec.decode(b"a\x80b", True) == "ab"
