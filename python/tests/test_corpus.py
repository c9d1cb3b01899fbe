# SPDX-License-Identifier: MIT
"""Identity with Python's own iso2022_kr on Korean text: the sample and
every translation in the system's Korean message catalogues, both ways.

Where the repertoires differ, so do the codecs (test_differences.py): the
texts here hold none of those characters, so every message gives the same
bytes, or the same error at the same character, in both."""

import codecs

from conftest import ICV, PY, decoded, encoded


def test_each_message_encodes_as_pythons_codec_encodes_it(messages):
    differ = [(m, encoded(m, ICV), encoded(m, PY)) for m in messages if encoded(m, ICV) != encoded(m, PY)]
    assert differ == []


def test_each_message_decodes_from_either_codecs_bytes(messages):
    for m in messages:
        ours, theirs = encoded(m, ICV), encoded(m, PY)
        if isinstance(theirs, bytes):
            assert decoded(theirs, ICV) == m
        if isinstance(ours, bytes):
            assert decoded(ours, PY) == m


def test_messages_without_counterpart_fail_at_the_same_character(messages):
    failing = [m for m in messages if not isinstance(encoded(m, PY), bytes)]
    for m in failing:
        assert encoded(m, ICV) == encoded(m, PY)
        assert m.encode(ICV, "replace") == m.encode(PY, "replace")


def test_the_whole_corpus_at_once_and_line_by_line(messages):
    text = "".join(m for m in messages if isinstance(encoded(m, PY), bytes))
    data = text.encode(PY)
    assert text.encode(ICV) == data
    assert data.decode(ICV) == text
    ours, theirs = codecs.getincrementalencoder(ICV)(), codecs.getincrementalencoder(PY)()
    for line in text.splitlines(True):
        assert ours.encode(line) == theirs.encode(line)
    assert ours.encode("", True) == theirs.encode("", True)
    reader = codecs.getincrementaldecoder(ICV)()
    assert "".join(reader.decode(line) for line in data.splitlines(True)) + reader.decode(b"", True) == text
