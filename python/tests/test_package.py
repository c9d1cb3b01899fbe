# SPDX-License-Identifier: MIT
"""The installed package: its codec names, where it lives and what its
extension needs at run time."""

import codecs
import os
import subprocess
import sys

import pytest

import icvcodec
from icvcodec import _icvcodec

from conftest import REPO


@pytest.mark.parametrize("name, canonical", [
    ("iso2022kr-icv", icvcodec.NAME), ("iso2022kr_icv", icvcodec.NAME), ("iso2022kricv", icvcodec.NAME),
    ("ISO2022KR-ICV", icvcodec.NAME), ("iso2022kr-icv-hex", icvcodec.HEX_NAME),
    ("iso2022kr_icv_hex", icvcodec.HEX_NAME), ("iso2022kricvhex", icvcodec.HEX_NAME),
])
def test_names_find_the_codecs(name, canonical):
    info = codecs.lookup(name)
    assert info.name == canonical
    hexed = canonical == icvcodec.HEX_NAME
    assert info.incrementalencoder is (icvcodec.HexIncrementalEncoder if hexed else icvcodec.IncrementalEncoder)
    assert info.incrementaldecoder is (icvcodec.HexIncrementalDecoder if hexed else icvcodec.IncrementalDecoder)
    assert info.streamwriter is (icvcodec.HexStreamWriter if hexed else icvcodec.StreamWriter)
    assert info.streamreader is (icvcodec.HexStreamReader if hexed else icvcodec.StreamReader)


@pytest.mark.parametrize("name", ["iso2022kr", "iso2022_kr", "iso2022kr-icvx", "icv"])
def test_other_names_are_not_taken(name):
    assert codecs.lookup("iso2022_kr").name == "iso2022_kr"
    try:
        assert codecs.lookup(name).name != icvcodec.NAME
    except LookupError:
        pass


def test_the_package_is_the_installed_one():
    for f in (icvcodec.__file__, _icvcodec.__file__):
        assert os.path.realpath(f).startswith(os.path.realpath(sys.prefix) + os.sep), f


def test_the_extension_needs_no_file_of_the_build():
    """The core is linked in: the libraries the extension loads are the
    system's, and the transliteration path is the core's fixed one."""
    out = subprocess.run(["ldd", _icvcodec.__file__], capture_output=True, text=True, check=True).stdout
    paths = [w for line in out.splitlines() for w in line.split() if w.startswith("/")]
    assert paths
    for p in paths:
        assert not os.path.realpath(p).startswith(REPO + os.sep), p
    assert os.path.isabs(_icvcodec.TRANSLIT_PATH)
    assert not _icvcodec.TRANSLIT_PATH.startswith(REPO + os.sep)


def test_the_three_line_example():
    data = "한국어 text".encode("iso2022kr-icv")
    assert data == b"\x1b$)C\x0eGQ19>n\x0f text"
    assert data.decode("iso2022kr-icv") == "한국어 text"


@pytest.mark.parametrize("fn, arg", [
    (_icvcodec.encode, b"bytes"), (_icvcodec.hex_encode, 1), (_icvcodec.decode, "str"), (_icvcodec.decode, 1),
])
def test_wrong_input_types_are_refused(fn, arg):
    with pytest.raises(TypeError):
        fn(arg)


def test_decoders_take_any_bytes_like_object():
    data = "가a".encode(icvcodec.NAME)
    for form in (data, bytearray(data), memoryview(data)):
        assert _icvcodec.decode(form) == ("가a", len(data))
        assert icvcodec.IncrementalDecoder().decode(form, True) == "가a"
