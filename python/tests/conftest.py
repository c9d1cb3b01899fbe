# SPDX-License-Identifier: MIT
"""What the suites share: the Korean corpus and the outcome of a conversion
(the result, or the error's position) for comparing two codecs."""

import glob
import os
import shutil
import subprocess
import sys

import pytest

import icvcodec  # noqa: F401  (registers the codecs)

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLE = os.path.join(REPO, "samples", "korean.txt")
sys.path.insert(0, os.path.join(REPO, "bench"))
import make_corpus  # noqa: E402

PY = "iso2022_kr"
ICV = "iso2022kr-icv"
HEX = "iso2022kr-icv-hex"


def catalog_messages():
    """The translations in the system's Korean message catalogues, one per
    message (empty without gettext's msgunfmt)."""
    msgunfmt = shutil.which("msgunfmt")
    if not msgunfmt:
        return []
    messages = []
    for mo in sorted(glob.glob(make_corpus.CATALOGS)):
        raw = subprocess.run([msgunfmt, "--no-wrap", mo], capture_output=True).stdout
        for msgid, msgstrs in make_corpus.po_messages(raw.decode("utf-8", errors="replace")):
            if msgid:
                messages.extend(s for s in msgstrs if s)
    return messages


@pytest.fixture(scope="session")
def sample():
    with open(SAMPLE, encoding="utf-8") as f:
        return f.read()


@pytest.fixture(scope="session")
def messages(sample):
    return sample.splitlines(True) + catalog_messages()


def encoded(text, codec, errors="strict"):
    """The bytes, ("error", start, end, reason) of the UnicodeEncodeError,
    or the name of another exception's type."""
    try:
        return text.encode(codec, errors)
    except UnicodeEncodeError as e:
        return ("error", e.start, e.end, e.reason)
    except Exception as e:  # noqa: B902 - compared between two codecs
        return type(e).__name__


def decoded(data, codec, errors="strict"):
    """The text, ("error", start, end, reason) of the UnicodeDecodeError,
    or the name of another exception's type."""
    try:
        return data.decode(codec, errors)
    except UnicodeDecodeError as e:
        return ("error", e.start, e.end, e.reason)
    except Exception as e:  # noqa: B902 - compared between two codecs
        return type(e).__name__
