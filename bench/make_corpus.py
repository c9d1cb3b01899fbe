#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Builds the benchmark inputs, UCS-4LE files of real text.

  korean.ucs4   Korean translations (msgstr texts of the installed Korean
                message catalogs, read with msgunfmt), repeated to the size;
                falls back to samples/korean.txt of the repository
  ascii.ucs4    the licence texts under /usr/share/common-licenses, repeated;
                falls back to the English documents and scripts of the
                repository
  nonid.ucs4    the Korean text with every 100th character replaced by one
                without KS X 1001 counterpart (U+00E9 and U+1F600 in turn)
  hexstr.ucs4   the Korean text with every 100th character replaced by hex
                replacement strings, "NI--" for U+00E9 and "IL--" for the
                surrogate U+D800, as the converter spells them out
  mixed.ucs4    the ASCII text with every 20th word replaced by a Hangul
                word of the Korean text, as in mail and web pages
  hangul.ucs4   the Hangul syllables of the Korean text and nothing else,
                so that its ISO-2022-KR is one SO and pairs

Characters outside KS X 1001 become "?", and SO, SI and ESC are dropped, so
that the Korean and ASCII texts convert identically.

Usage:
  python3 bench/make_corpus.py --out-dir BUILD/bench/corpus [--size-mb 25]
"""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CATALOGS = "/usr/share/locale/ko/LC_MESSAGES/*.mo"
LICENCES = "/usr/share/common-licenses/*"
SAMPLE = os.path.join(REPO, "samples", "korean.txt")
REPO_TEXTS = ["README.md", "fuzz/README.md", "tools/*.py", "bench/*.py", "fuzz/*.py"]

DROPPED = {"\x0e", "\x0f", "\x1b"}
NON_ID = ["\u00e9", "\U0001f600"]
STRIDE = 100
MIXED_STRIDE = 20

ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "a": "\a", "b": "\b", "f": "\f",
           "v": "\v", "\\": "\\", '"': '"', "'": "'", "?": "?"}


def unescape(s):
    """The value of the contents of a PO string literal."""
    out, i = [], 0
    while i < len(s):
        c = s[i]
        if c != "\\" or i + 1 == len(s):
            out.append(c)
            i += 1
            continue
        e = s[i + 1]
        m = re.match(r"[0-7]{1,3}", s[i + 1:])
        if m:
            out.append(chr(int(m.group(0), 8)))
            i += 1 + len(m.group(0))
        else:
            out.append(ESCAPES.get(e, e))
            i += 2
    return "".join(out)


def po_messages(po):
    """(msgid, [msgstr...]) of each entry of a PO text."""
    entries, msgid, msgstrs, current = [], None, [], None
    for line in po.splitlines():
        m = re.match(r'^(msgid|msgid_plural|msgstr(?:\[\d+\])?|msgctxt)\s+"(.*)"\s*$', line)
        if m:
            key, value = m.group(1), unescape(m.group(2))
            if key == "msgid" or key == "msgctxt":
                if msgid is not None and current != "msgctxt":
                    entries.append((msgid, msgstrs))
                    msgid, msgstrs = None, []
                if key == "msgid":
                    msgid = value
            elif key.startswith("msgstr"):
                msgstrs.append(value)
            current = key
            continue
        m = re.match(r'^"(.*)"\s*$', line)
        if m and current:
            value = unescape(m.group(1))
            if current == "msgid":
                msgid += value
            elif current.startswith("msgstr"):
                msgstrs[-1] += value
    if msgid is not None:
        entries.append((msgid, msgstrs))
    return entries


def catalog_text():
    """The translated texts of the Korean message catalogs, or "" if none."""
    msgunfmt = shutil.which("msgunfmt")
    if not msgunfmt:
        return ""
    texts = []
    for mo in sorted(glob.glob(CATALOGS)):
        raw = subprocess.run([msgunfmt, "--no-wrap", mo], capture_output=True).stdout
        head = re.search(rb"charset=([A-Za-z0-9_-]+)", raw)
        charset = head.group(1).decode() if head else "utf-8"
        try:
            po = raw.decode(charset, errors="replace")
        except LookupError:
            po = raw.decode("utf-8", errors="replace")
        for msgid, msgstrs in po_messages(po):
            if msgid:
                texts.extend(s for s in msgstrs if s)
    return "\n".join(texts)


def in_ksx1001(c):
    """True for ASCII and for characters with a KS X 1001 code; the codec
    writes the syllables outside KS X 1001 as 8-byte make-up sequences."""
    if c < "\x80":
        return True
    try:
        return len(c.encode("euc_kr")) == 2
    except UnicodeEncodeError:
        return False


def restrict(text):
    known = {}
    out = []
    for c in text:
        if c in DROPPED:
            continue
        ok = known.get(c)
        if ok is None:
            ok = known[c] = in_ksx1001(c)
        out.append(c if ok else "?")
    return "".join(out)


def repeat_to(text, chars):
    if not text:
        sys.exit("make_corpus.py: empty source text")
    reps = -(-chars // len(text))
    return (text * reps)[:chars]


def hex_spelling(prefix, cp):
    return "".join("%s%02X" % (prefix, b) for b in cp.to_bytes(4, "little"))


def replace_every(text, pick):
    chars = list(text)
    for n, i in enumerate(range(STRIDE - 1, len(chars), STRIDE)):
        chars[i] = pick(n)
    return "".join(chars)


def korean_source():
    text = catalog_text()
    if text:
        return text, "message catalogs " + CATALOGS
    if os.path.exists(SAMPLE):
        with open(SAMPLE, encoding="utf-8") as f:
            return f.read(), SAMPLE
    sys.exit("make_corpus.py: no Korean text: neither %s (through msgunfmt) nor %s"
             % (CATALOGS, SAMPLE))


def read_texts(paths):
    texts = []
    for path in paths:
        if os.path.isfile(path) and not os.path.islink(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                texts.append(f.read())
    return "\n".join(texts)


def ascii_source():
    text, origin = read_texts(sorted(glob.glob(LICENCES))), "licence texts " + LICENCES
    if not text:
        paths = [p for pattern in REPO_TEXTS for p in sorted(glob.glob(os.path.join(REPO, pattern)))]
        text, origin = read_texts(paths), "the repository's documents and scripts"
    text = "".join(c if c < "\x80" else "?" for c in text)
    if not text:
        sys.exit("make_corpus.py: no ASCII text: neither %s nor the repository's documents" % LICENCES)
    return "".join(c for c in text if c not in DROPPED), origin


def with_korean_words(ascii_text, korean_text):
    words = re.findall("[\uac00-\ud7a3]+", korean_text)
    if not words:
        sys.exit("make_corpus.py: no Hangul words in the Korean text")
    parts = re.split("( +)", ascii_text)
    for n, i in enumerate(range(0, len(parts), 2 * MIXED_STRIDE)):
        parts[i] = words[n % len(words)]
    return "".join(parts)


def write(out_dir, name, text):
    path = os.path.join(out_dir, name)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(text.encode("utf-32-le", errors="surrogatepass"))
    os.replace(tmp, path)
    print("  %-12s %9d characters" % (name, len(text)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out-dir", required=True)
    ap.add_argument("--size-mb", type=float, default=25.0,
                    help="size of each text in UCS-4LE, in MiB (default 25)")
    args = ap.parse_args()
    os.makedirs(args.out_dir, exist_ok=True)
    chars = int(args.size_mb * 1024 * 1024) // 4

    source, origin = korean_source()
    korean = repeat_to(restrict(source), chars)
    print("make_corpus.py: Korean text from " + origin)
    write(args.out_dir, "korean.ucs4", korean)
    ascii, origin = ascii_source()
    print("make_corpus.py: ASCII text from " + origin)
    ascii = repeat_to(ascii, chars)
    write(args.out_dir, "ascii.ucs4", ascii)
    write(args.out_dir, "mixed.ucs4", repeat_to(with_korean_words(ascii, korean), chars))
    write(args.out_dir, "hangul.ucs4", repeat_to(re.sub("[^\uac00-\ud7a3]+", "", korean), chars))
    write(args.out_dir, "nonid.ucs4",
          replace_every(korean, lambda n: NON_ID[n % len(NON_ID)]))
    spelled = [hex_spelling("NI--", 0xE9), hex_spelling("IL--", 0xD800)]
    write(args.out_dir, "hexstr.ucs4",
          replace_every(korean, lambda n: spelled[n % len(spelled)]))


if __name__ == "__main__":
    main()
