# SPDX-License-Identifier: MIT
"""The incremental classes and the streams: every split of the input gives
what the whole gives, also when the state is carried into a new object with
getstate()/setstate(); a final call ends in the initial shift state; text
files read and write in pieces, with tell() and seek()."""

import codecs
import io
import random

import pytest

from conftest import HEX, ICV, PY

TEXTS = {
    ICV: ["가나 abc 다\n라", "a가b나\n\n다다다 x", "é가\ud800나", "ab\u3400가\ufeff"],
    HEX: ["가é나\n", "NI--41 IL--4 가 IL--C3NI--A9", "\udcc3A\udce2\udc82가\udcff", "é😀\ufeff가"],
}
DATA = {
    ICV: [b"\x1b$)C\x0e0!3*\x0f ab \x0e4Y\x0f\n", b"ab\x1b$)C\x0e\x7f!\x0f\x0e\"h0!", b"\x1b$)C\x0e0!\x0f\x80"],
    HEX: [b"NI--C3NI--A9 \x1b$)C\x0e0!\x0fIL--FF NI--4x IL--E2IL--82", b"IL--C3\x1b$)C\x0e\x0fNI--A9", b"NI--e2NI--82NI--ac"],
}
ENCODE_ERRORS = {ICV: ["replace", "xmlcharrefreplace"], HEX: ["replace", "surrogateescape"]}
DECODE_ERRORS = {ICV: ["replace", "backslashreplace"], HEX: ["replace", "surrogateescape"]}


def encode_in_pieces(codec, text, cuts, errors, carry):
    enc = codecs.getincrementalencoder(codec)(errors)
    out, at = b"", 0
    for cut in cuts + [len(text)]:
        out += enc.encode(text[at:cut], cut == len(text))
        at = cut
        if carry:
            state, enc = enc.getstate(), codecs.getincrementalencoder(codec)(errors)
            enc.setstate(state)
    assert enc.getstate() == 0
    return out


def decode_in_pieces(codec, data, cuts, errors, carry):
    dec = codecs.getincrementaldecoder(codec)(errors)
    out, at = "", 0
    for cut in cuts + [len(data)]:
        out += dec.decode(data[at:cut], cut == len(data))
        at = cut
        kept, flags = dec.getstate()
        assert 0 <= flags < 2 ** 29
        if carry:
            dec = codecs.getincrementaldecoder(codec)(errors)
            dec.setstate((kept, flags))
    assert dec.getstate() == (b"", 0)
    return out


@pytest.mark.parametrize("carry", [False, True])
@pytest.mark.parametrize("codec", [ICV, HEX])
def test_every_split_of_the_text(codec, carry):
    for text in TEXTS[codec]:
        for errors in ENCODE_ERRORS[codec]:
            whole = text.encode(codec, errors)
            for cut in range(len(text) + 1):
                assert encode_in_pieces(codec, text, [cut], errors, carry) == whole, (text, cut)
            assert encode_in_pieces(codec, text, list(range(len(text))), errors, carry) == whole


@pytest.mark.parametrize("carry", [False, True])
@pytest.mark.parametrize("codec", [ICV, HEX])
def test_every_split_of_the_bytes(codec, carry):
    for data in DATA[codec]:
        for errors in DECODE_ERRORS[codec]:
            whole = data.decode(codec, errors)
            for cut in range(len(data) + 1):
                assert decode_in_pieces(codec, data, [cut], errors, carry) == whole, (data, cut)
            for a in range(len(data) + 1):
                for b in range(a, len(data) + 1):
                    assert decode_in_pieces(codec, data, [a, b], errors, carry) == whole, (data, a, b)
            assert decode_in_pieces(codec, data, list(range(len(data))), errors, carry) == whole


def test_the_sample_split_anywhere(sample):
    data = sample.encode(PY)
    for cut in range(len(sample) + 1):
        assert encode_in_pieces(ICV, sample, [cut], "strict", True) == data
    for cut in range(len(data) + 1):
        assert decode_in_pieces(ICV, data, [cut], "strict", True) == sample


def test_a_final_call_ends_in_the_initial_shift_state():
    enc = codecs.getincrementalencoder(ICV)()
    assert enc.encode("가") == b"\x1b$)C\x0e0!"
    assert enc.getstate() != 0
    assert enc.encode("", final=True) == b"\x0f"
    assert enc.getstate() == 0
    assert enc.encode("나", True) == b"\x1b$)C\x0e3*\x0f"


def test_reset_and_setstate_zero_start_afresh():
    enc = codecs.getincrementalencoder(ICV)()
    enc.encode("가")
    enc.reset()
    assert enc.encode("a가", True) == b"a\x1b$)C\x0e0!\x0f"
    enc.encode("가")
    enc.setstate(0)
    assert enc.encode("a") == b"a"
    dec = codecs.getincrementaldecoder(ICV)()
    assert dec.decode(b"\x1b$)C\x0e0") == ""
    assert dec.getstate()[0] == b"\x1b$)C\x0e0"
    dec.reset()
    assert dec.getstate() == (b"", 0)
    assert dec.decode(b"0!", True) == "0!"


@pytest.mark.parametrize("state", [-1, 1 << 100, 12345])
def test_states_no_encoder_gave_are_refused(state):
    with pytest.raises(ValueError):
        codecs.getincrementalencoder(ICV)().setstate(state)


@pytest.mark.parametrize("state", [(b"", -1), (b"", 1 << 29), ("", 0), (b"",)])
def test_states_no_decoder_gave_are_refused(state):
    with pytest.raises((ValueError, TypeError)):
        codecs.getincrementaldecoder(ICV)().setstate(state)


def test_a_failed_call_changes_nothing():
    enc = codecs.getincrementalencoder(ICV)()
    enc.encode("가")
    state = enc.getstate()
    with pytest.raises(UnicodeEncodeError):
        enc.encode("나é")
    assert enc.getstate() == state
    assert enc.encode("나", True) == b"3*\x0f"
    dec = codecs.getincrementaldecoder(ICV)()
    dec.decode(b"\x1b$)C\x0e0")
    state = dec.getstate()
    with pytest.raises(UnicodeDecodeError):
        dec.decode(b"!\x80")
    assert dec.getstate() == state


def test_a_handler_that_calls_the_same_object_is_refused():
    enc = codecs.getincrementalencoder(ICV)("icvtest.reenter")
    codecs.register_error("icvtest.reenter", lambda e: (enc.encode("a"), e.end))
    with pytest.raises(RuntimeError):
        enc.encode("é")
    assert enc.encode("가", True) == b"\x1b$)C\x0e0!\x0f"


@pytest.mark.parametrize("codec", [ICV, HEX])
@pytest.mark.parametrize("chunk", [1, 7, 8192])
def test_text_files_tell_and_seek_everywhere(tmp_path, sample, codec, chunk):
    text = (sample + "NI--41 é IL--4 \n") if codec == HEX else sample
    path = tmp_path / "text"
    with open(path, "w", encoding=codec) as f:
        for line in text.splitlines(True):
            f.write(line)
    with open(path, encoding=codec) as f:
        f._CHUNK_SIZE = chunk
        cookies, chars = [], []
        while True:
            cookies.append(f.tell())
            c = f.read(1)
            if not c:
                break
            chars.append(c)
        got = "".join(chars)
        assert got == text.encode(codec).decode(codec)
        rng = random.Random(chunk)
        for i in rng.sample(range(len(chars)), min(40, len(chars))) + [0, len(chars)]:
            f.seek(cookies[i])
            assert f.read() == got[i:]


def test_text_files_append(tmp_path):
    path = tmp_path / "text"
    with open(path, "w", encoding=ICV) as f:
        f.write("가나\n")
    with open(path, "a", encoding=ICV) as f:
        f.write("다라\n")
    assert path.read_text(encoding=ICV) == "가나\n다라\n"
    assert path.read_text(encoding=PY) == "가나\n다라\n"


@pytest.mark.parametrize("codec", [ICV, HEX])
def test_streams_write_and_read_in_pieces(sample, codec):
    text = sample + "é\n" if codec == HEX else sample
    buf = io.BytesIO()
    writer = codecs.getwriter(codec)(buf)
    for line in text.splitlines(True):
        writer.write(line[:3])
        writer.writelines([line[3:]])
    writer.reset()
    assert buf.getvalue() == text.encode(codec)
    for size in (1, 2, 5, 100):
        reader = codecs.getreader(codec)(io.BytesIO(buf.getvalue()))
        pieces = []
        while True:
            piece = reader.read(size)
            if not piece:
                break
            pieces.append(piece)
        assert "".join(pieces) == text
    reader = codecs.getreader(codec)(io.BytesIO(buf.getvalue()))
    assert reader.readlines() == text.splitlines(True)
    reader.seek(0)
    assert reader.readline() == text.splitlines(True)[0]


@pytest.mark.parametrize("size", [-1, 3])
def test_a_stream_cut_inside_a_character_is_an_error(size):
    data = b"\x1b$)C\x0e0!0"
    reader = codecs.getreader(ICV)(io.BytesIO(data))
    with pytest.raises(UnicodeDecodeError) as e:
        while reader.read(size):
            pass
    assert (e.value.object[e.value.start:], e.value.reason) == (b"0", "incomplete multibyte sequence")


def test_codecs_open(tmp_path, sample):
    path = tmp_path / "text"
    with codecs.open(path, "w", encoding=ICV) as f:
        f.write(sample)
        f.reset()
    assert path.read_bytes() == sample.encode(PY)
    with codecs.open(path, encoding=ICV) as f:
        assert f.read() == sample
