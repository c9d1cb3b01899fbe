# SPDX-License-Identifier: MIT
"""Threads: the stateless functions share a pool of the core's handles and
convert long texts without the GIL; each incremental object has a handle of
its own.  Every thread gets what one thread alone gets."""

import codecs
import threading

from conftest import HEX, ICV, PY

THREADS = 8


def run_threads(work):
    errors = []

    def guarded(i):
        try:
            work(i)
        except BaseException as e:  # noqa: B902 - reported to the main thread
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_long_texts_in_parallel(sample):
    text = sample * 2000  # over the length converted without the GIL
    data = text.encode(PY)
    hexed = (text + "é").encode(HEX)

    def work(i):
        for _ in range(5):
            assert text.encode(ICV) == data
            assert data.decode(ICV) == text
            assert hexed.decode(HEX) == text + "é"
            assert ("é" * i + text).encode(ICV, "replace") == b"?" * i + data

    run_threads(work)


def test_incremental_objects_in_parallel(sample):
    lines = (sample * 50).splitlines(True)
    data = "".join(lines).encode(PY)

    def work(i):
        enc = codecs.getincrementalencoder(ICV)()
        dec = codecs.getincrementaldecoder(ICV)()
        out = b"".join(enc.encode(line) for line in lines) + enc.encode("", True)
        assert out == data
        step = i + 1
        text = "".join(dec.decode(data[k:k + step]) for k in range(0, len(data), step)) + dec.decode(b"", True)
        assert text == "".join(lines)

    run_threads(work)


def test_errors_in_parallel():
    text = "가é" * 50000

    def work(i):
        for _ in range(3):
            assert text.encode(ICV, "xmlcharrefreplace") == text.encode(PY, "xmlcharrefreplace")

    run_threads(work)
