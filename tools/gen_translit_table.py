#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Generate translit/translit_table.cpp, the data of cjkv_translit.so.1.

The transliteration module offers, for a character that ISO-2022-KR cannot
write, a replacement that it can write.  The repertoire of ISO-2022-KR is
ASCII without SO, SI and ESC, the Unicode values of the KS X 1001 forward
table (uni2euc_tbl in encodings/ISO2022-KR/ksx1001_tables.cpp) and the
user-defined area; everything else comes from the Unicode Character Database
of Python's unicodedata module.

A character that the rules below leave without a replacement takes the
first alternative of the C library's locale transliteration (the
translit_* sources in /usr/share/i18n/locales that C.UTF-8 draws on) that
lies wholly in the repertoire, so that everything that EUC-KR//TRANSLIT
writes gets a replacement here too.  Left without one are the characters
whose alternative drops the overlay that negates them (the C library writes
an arrow with stroke as the plain arrow) and the standalone overlays that it
writes as nothing, such as the slash after "=" in a decomposed "not equal
to".

A character that still has no replacement takes what the C library's
EUC-KR//TRANSLIT writes for it in the C locale, whose built-in table is a
second source besides the locale files: the generator converts each such
BMP value through the C library's iconv and keeps the result when it is not
"?" and lies wholly in the repertoire.  Left without one are the values of
C_LOCALE_DECLINED, whose C-locale spelling says something else.

Replacements, tried in this order for each character outside the repertoire:
  1. Hangul syllables: the KS X 1001 make-up sequence (filler, initial,
     medial, final as compatibility jamo; filler when there is no final).
     Computed at run time from the jamo tables and the bitmap of the
     syllables that KS X 1001 has.
  2. The hand-picked punctuation and symbols of PUNCTUATION, and nothing for
     invisible format characters and standalone nonspacing marks.
  3. Conjoining jamo: the compatibility jamo of the same name.
  4. A canonically equivalent character (Angstrom sign, compatibility
     ideographs).
  5. A character with the same compatibility decomposition (no-break space
     -> space, cent sign -> fullwidth cent sign, won sign -> fullwidth won
     sign, vertical ellipsis -> ellipsis).
  6. The compatibility decomposition, recomposed (NFKC), when it lies
     wholly in the repertoire (ligatures, superscripts, circled and
     parenthesised forms, squared katakana words with their voiced kana).
  7. The recomposed compatibility decomposition, each character that the
     repertoire lacks replaced by steps 1 to 5 and 8 or else by its base
     letter without combining marks (letters with diacritics become their
     base letters); a spacing accent becomes the spacing form of its first
     accent.
  8. For a letter without decomposition, the plain letter that its name
     builds on (NAMED_BASES: b with hook -> b, small capital R -> R).
Replacements longer than the engine's buffer (TRANSLIT_BUF_VALUES in
include/icvhost/translit_abi.h) are left out.

The table depends on the Unicode version of Python's unicodedata, which the
output records; regenerating with another version stops with an error unless
--allow-unicode-version-change is given.  The output records the C library's
version too, which decides its locale sources and its C-locale table, and
the Debian package that ships the locale sources (NOTICE gives the terms of
each source).  The output holds no path: the same inputs give the same bytes
wherever it is written.

Usage (all paths have defaults; --output defaults to the committed file):
  python3 tools/gen_translit_table.py [--tables FILE] [--abi FILE]
      [--locales DIR] [--output FILE] [--allow-unicode-version-change]
"""

import argparse
import ctypes
import errno
import locale
import os
import re
import sys
import unicodedata

from table_provenance import debian_package

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_TABLES = os.path.join(REPO, "encodings", "ISO2022-KR", "ksx1001_tables.cpp")
DEFAULT_ABI = os.path.join(REPO, "include", "icvhost", "translit_abi.h")
DEFAULT_LOCALES = "/usr/share/i18n/locales"
COMMITTED_OUTPUT = os.path.join(REPO, "translit", "translit_table.cpp")

# The transliteration sources of the C.UTF-8 locale, in the order in which
# they decide; their includes follow each file's own entries.
GLIBC_SOURCES = ["translit_combining", "translit_neutral"]

# Marks whose C library replacement, nothing, would lose what they say.
KEEP_MARKS = ["COMBINING ENCLOSING CIRCLE BACKSLASH"]  # a prohibition sign

# What the C library writes for these in the C locale loses what they say.
C_LOCALE_DECLINED = [
    # "#`": a number sign and a grave accent, where the sign multiplies the
    # numeral after it by a thousand.
    "GREEK LOWER NUMERAL SIGN",
    # "e": a relation symbol (the reversed lunate epsilon, "contains as
    # member") written as a letter.
    "GREEK REVERSED LUNATE EPSILON SYMBOL",
]

UNICODE_VERSION_LINE = re.compile(r"^// Unicode character data: Python unicodedata (\S+)\.$", re.M)

SBASE, LCOUNT, VCOUNT, TCOUNT = 0xAC00, 19, 21, 28
NCOUNT = VCOUNT * TCOUNT
SCOUNT = LCOUNT * NCOUNT
LBASE, VBASE, TBASE = 0x1100, 0x1161, 0x11A7
HANGUL_FILLER = 0x3164
SO, SI, ESC = 0x0E, 0x0F, 0x1B

# ISO-2022-KR maps these although they are not the characters they stand
# for (the Unicode 1.1 positions of the KS X 1001 syllables, the
# user-defined area); a replacement never uses them.
HANGUL_ALIASES = range(0x3400, 0x3D2E)
USER_DEFINED = range(0xF700, 0xF7BC)

# Characters without a decomposition that helps, by name, and their
# replacements.  Each replacement is checked against the repertoire.
PUNCTUATION = [
    ("HYPHEN", "-"),
    ("FIGURE DASH", "-"),
    ("EN DASH", "-"),
    ("EM DASH", "\N{HORIZONTAL BAR}"),
    ("MINUS SIGN", "-"),
    ("HYPHEN BULLET", "-"),
    ("SWUNG DASH", "~"),
    ("SMALL TILDE", "~"),
    ("WAVE DASH", "\N{FULLWIDTH TILDE}"),
    ("WAVY DASH", "\N{FULLWIDTH TILDE}"),
    ("SINGLE LOW-9 QUOTATION MARK", "\N{LEFT SINGLE QUOTATION MARK}"),
    ("SINGLE HIGH-REVERSED-9 QUOTATION MARK", "\N{LEFT SINGLE QUOTATION MARK}"),
    ("DOUBLE LOW-9 QUOTATION MARK", "\N{LEFT DOUBLE QUOTATION MARK}"),
    ("DOUBLE HIGH-REVERSED-9 QUOTATION MARK", "\N{LEFT DOUBLE QUOTATION MARK}"),
    ("REVERSED DOUBLE PRIME QUOTATION MARK", "\N{LEFT DOUBLE QUOTATION MARK}"),
    ("DOUBLE PRIME QUOTATION MARK", "\N{RIGHT DOUBLE QUOTATION MARK}"),
    ("LOW DOUBLE PRIME QUOTATION MARK", "\N{RIGHT DOUBLE QUOTATION MARK}"),
    ("MODIFIER LETTER APOSTROPHE", "\N{RIGHT SINGLE QUOTATION MARK}"),
    ("MODIFIER LETTER TURNED COMMA", "\N{LEFT SINGLE QUOTATION MARK}"),
    ("SINGLE LEFT-POINTING ANGLE QUOTATION MARK", "<"),
    ("SINGLE RIGHT-POINTING ANGLE QUOTATION MARK", ">"),
    ("LEFT-POINTING DOUBLE ANGLE QUOTATION MARK", "<<"),
    ("RIGHT-POINTING DOUBLE ANGLE QUOTATION MARK", ">>"),
    ("BULLET", "\N{MIDDLE DOT}"),
    ("BULLET OPERATOR", "\N{MIDDLE DOT}"),
    ("DOT OPERATOR", "\N{MIDDLE DOT}"),
    ("HYPHENATION POINT", "\N{MIDDLE DOT}"),
    ("KATAKANA MIDDLE DOT", "\N{MIDDLE DOT}"),
    ("TRIANGULAR BULLET", "\N{BLACK RIGHT-POINTING TRIANGLE}"),
    ("WHITE BULLET", "\N{WHITE CIRCLE}"),
    ("KATAKANA-HIRAGANA PROLONGED SOUND MARK", "\N{HORIZONTAL BAR}"),
    ("FRACTION SLASH", "/"),
    ("DIVISION SLASH", "/"),
    ("SET MINUS", "\\"),
    ("ASTERISK OPERATOR", "*"),
    ("DIVIDES", "|"),
    ("RATIO", ":"),
    ("BROKEN BAR", "|"),
    ("COPYRIGHT SIGN", "(C)"),
    ("ALMOST EQUAL TO", "\N{APPROXIMATELY EQUAL TO OR THE IMAGE OF}"),
    ("LESS-THAN OVER EQUAL TO", "\N{LESS-THAN OR EQUAL TO}"),
    ("GREATER-THAN OVER EQUAL TO", "\N{GREATER-THAN OR EQUAL TO}"),
    ("TWO-EM DASH", "\N{HORIZONTAL BAR}" * 2),
    ("THREE-EM DASH", "\N{HORIZONTAL BAR}" * 3),
    ("KATAKANA-HIRAGANA DOUBLE HYPHEN", "="),
    ("MODIFIER LETTER PRIME", "\N{PRIME}"),
    ("MODIFIER LETTER DOUBLE PRIME", "\N{DOUBLE PRIME}"),
    ("REVERSED PRIME", "`"),
    ("MODIFIER LETTER CIRCUMFLEX ACCENT", "^"),
    ("MODIFIER LETTER VERTICAL LINE", "'"),
    ("MODIFIER LETTER ACUTE ACCENT", "\N{ACUTE ACCENT}"),
    ("MODIFIER LETTER GRAVE ACCENT", "`"),
    ("MODIFIER LETTER LOW MACRON", "_"),
    ("OPEN BOX", "_"),
    ("MIDLINE HORIZONTAL ELLIPSIS", "\N{HORIZONTAL ELLIPSIS}"),
    ("MATHEMATICAL LEFT ANGLE BRACKET", "\N{LEFT ANGLE BRACKET}"),
    ("MATHEMATICAL RIGHT ANGLE BRACKET", "\N{RIGHT ANGLE BRACKET}"),
    ("MATHEMATICAL LEFT DOUBLE ANGLE BRACKET", "\N{LEFT DOUBLE ANGLE BRACKET}"),
    ("MATHEMATICAL RIGHT DOUBLE ANGLE BRACKET", "\N{RIGHT DOUBLE ANGLE BRACKET}"),
    ("BOX DRAWINGS LIGHT DIAGONAL UPPER RIGHT TO LOWER LEFT", "/"),
    ("BOX DRAWINGS LIGHT DIAGONAL UPPER LEFT TO LOWER RIGHT", "\\"),
    ("LATIN CAPITAL LETTER SHARP S", "SS"),
]

# Invisible characters, written as nothing.
INVISIBLE = [
    "ZERO WIDTH SPACE",
    "ZERO WIDTH NON-JOINER",
    "ZERO WIDTH JOINER",
    "LEFT-TO-RIGHT MARK",
    "RIGHT-TO-LEFT MARK",
    "WORD JOINER",
    "ZERO WIDTH NO-BREAK SPACE",
    "FUNCTION APPLICATION",
    "INVISIBLE TIMES",
    "INVISIBLE SEPARATOR",
    "INVISIBLE PLUS",
    "LEFT-TO-RIGHT EMBEDDING",
    "RIGHT-TO-LEFT EMBEDDING",
    "POP DIRECTIONAL FORMATTING",
    "LEFT-TO-RIGHT OVERRIDE",
    "RIGHT-TO-LEFT OVERRIDE",
    "LEFT-TO-RIGHT ISOLATE",
    "RIGHT-TO-LEFT ISOLATE",
    "FIRST STRONG ISOLATE",
    "POP DIRECTIONAL ISOLATE",
]

# Letters without a decomposition whose names build on a plain letter.
NAMED_BASES = [
    (r"(.+ LETTER .+?) WITH .+", r"\1"),                        # b with hook -> b
    (r"(.+ LETTER )DOTLESS (.+)", r"\1\2"),                     # dotless j -> j
    (r"LATIN LETTER SMALL CAPITAL (.+)", r"LATIN CAPITAL LETTER \1"),
    (r"(HIRAGANA|KATAKANA) LETTER SMALL (.+)", r"\1 LETTER \2"),
]

# Canonical combining class of the marks drawn through their base.
OVERLAY = 1


def fail(message):
    sys.exit(f"gen_translit_table.py: {message}")


def read_ksx1001_unicode_values(path):
    """The Unicode column of uni2euc_tbl, checked to be strictly ascending."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"\buni2euc_tbl\b[^=;]*=\s*\{(.*?)\};", text, re.S)
    if not m:
        fail(f"{path}: no initialised uni2euc_tbl")
    rows = re.findall(r"\{\s*(0[xX][0-9A-Fa-f]+|\d+)[uU]?\s*,\s*(0[xX][0-9A-Fa-f]+|\d+)[uU]?\s*\}",
                      m.group(1))
    values = [int(u, 0) for u, _ in rows]
    if not values:
        fail(f"{path}: uni2euc_tbl has no rows")
    if any(a >= b for a, b in zip(values, values[1:])):
        fail(f"{path}: uni2euc_tbl is not strictly ascending")
    if values[0] < 0x80 or values[-1] > 0xFFFF:
        fail(f"{path}: uni2euc_tbl holds values outside U+0080..U+FFFF")
    return values


def read_buffer_capacity(path):
    """TRANSLIT_BUF_VALUES, the most values a replacement may have."""
    with open(path, encoding="utf-8") as f:
        m = re.search(r"#define\s+TRANSLIT_BUF_VALUES\s+(\d+)", f.read())
    if not m:
        fail(f"{path}: no TRANSLIT_BUF_VALUES")
    return int(m.group(1))


def decomposition(c):
    """The compatibility decomposition, recomposed: voiced kana and Hangul
    syllables stay whole."""
    return unicodedata.normalize("NFKC", chr(c))


def decomposes(c):
    return unicodedata.normalize("NFKD", chr(c)) != chr(c)


def is_combining_mark(ch):
    return unicodedata.category(ch).startswith("M")


def is_droppable_mark(c):
    """A nonspacing mark that can go on its own: accents, points, vowel
    signs, variation selectors.  Not the overlays and enclosing marks, which
    may negate what they are drawn on."""
    ch = chr(c)
    return unicodedata.category(ch) == "Mn" and unicodedata.combining(ch) != OVERLAY


def named_base(c):
    """The plain letter that the name of the letter c builds on, or None."""
    ch = chr(c)
    if not unicodedata.category(ch).startswith("L"):
        return None
    name = unicodedata.name(ch, "")
    for pattern, base in NAMED_BASES:
        if re.fullmatch(pattern, name):
            try:
                return ord(unicodedata.lookup(re.sub(pattern, base, name)))
            except KeyError:
                return None
    return None


def compatibility_jamo_of(c):
    """The compatibility jamo named like the conjoining jamo c, or None."""
    m = re.fullmatch(r"HANGUL (?:CHOSEONG|JUNGSEONG|JONGSEONG) (.+)", unicodedata.name(chr(c), ""))
    if not m:
        return None
    name = "HANGUL FILLER" if m.group(1) == "FILLER" else "HANGUL LETTER " + m.group(1)
    try:
        return ord(unicodedata.lookup(name))
    except KeyError:
        return None


class Repertoire:
    def __init__(self, ksx1001_values):
        ascii_values = [c for c in range(0x80) if c not in (SO, SI, ESC)]
        self.all = set(ascii_values) | set(ksx1001_values) | set(USER_DEFINED)
        # What a replacement may consist of: printable ASCII and the KS X 1001
        # characters proper.
        self.targets = {c for c in self.all
                        if 0x20 <= c < 0x7F or (c >= 0x80 and c not in HANGUL_ALIASES
                                                and c not in USER_DEFINED)}
        self.syllables = {c for c in ksx1001_values if 0 <= c - SBASE < SCOUNT}

    def has(self, seq):
        return all(c in self.targets for c in seq)


class Transliterator:
    def __init__(self, rep):
        self.rep = rep
        self.punctuation = {}
        for name, replacement in PUNCTUATION:
            c = ord(unicodedata.lookup(name))
            seq = [ord(ch) for ch in replacement]
            if c in rep.all:
                fail(f"{name} is already in the repertoire")
            if not seq or not rep.has(seq):
                fail(f"replacement of {name} is not in the repertoire")
            self.punctuation[c] = seq
        for name in INVISIBLE:
            self.punctuation[ord(unicodedata.lookup(name))] = []
        self.makeup = self.makeup_jamo()
        self.canonical = self.equivalents("NFC")
        self.compatible = self.equivalents("NFKC")

    def makeup_jamo(self):
        """Compatibility jamo for the initial, medial and final positions."""
        initial = [compatibility_jamo_of(LBASE + i) for i in range(LCOUNT)]
        medial = [compatibility_jamo_of(VBASE + i) for i in range(VCOUNT)]
        final = [HANGUL_FILLER] + [compatibility_jamo_of(TBASE + i) for i in range(1, TCOUNT)]
        for jamo in (initial, medial, final):
            if None in jamo or not self.rep.has(jamo):
                fail("a jamo of the make-up sequence is not in the repertoire")
        return initial, medial, final

    def syllable_makeup(self, c):
        initial, medial, final = self.makeup
        s = c - SBASE
        return [HANGUL_FILLER, initial[s // NCOUNT], medial[s % NCOUNT // TCOUNT], final[s % TCOUNT]]

    def equivalents(self, form):
        """Maps a normalised form to the lowest single target that has it."""
        table = {}
        for t in sorted(self.rep.targets):
            key = unicodedata.normalize(form, chr(t))
            table.setdefault(key, t)
        return table

    def direct(self, c):
        """Steps 1 to 4: a replacement that needs no decomposition."""
        if 0 <= c - SBASE < SCOUNT:
            return None if c in self.rep.syllables else self.syllable_makeup(c)
        if c in self.punctuation:
            return self.punctuation[c]
        if is_droppable_mark(c):
            return []
        jamo = compatibility_jamo_of(c)
        if jamo is not None and jamo in self.rep.targets:
            return [jamo]
        t = self.canonical.get(unicodedata.normalize("NFC", chr(c)))
        if t is not None and t != c:
            return [t]
        return None

    def single(self, c):
        """Steps 1 to 5 and 8: a replacement by one character where possible."""
        seq = self.direct(c)
        if seq is not None:
            return seq
        d = decomposition(c)
        if len(d) == 1 and ord(d) in self.rep.targets:
            return [ord(d)]
        t = self.compatible.get(d)
        if t is not None and t != c:
            return [t]
        base = named_base(c) if not decomposes(c) else None
        if base is not None:
            return [base] if base in self.rep.targets else self.single(base)
        return None

    def replacement(self, c):
        if c in self.rep.all:
            return None
        seq = self.single(c)
        if seq is not None:
            return seq
        if not decomposes(c):
            return None
        d = decomposition(c)
        if self.rep.has(ord(ch) for ch in d):
            return [ord(ch) for ch in d]
        # A spacing accent: the spacing form of its first accent.
        if d[0] == " " and all(is_combining_mark(ch) for ch in d[1:]):
            t = self.compatible.get(d[:2])
            return None if t is None else [t]
        # Marks are dropped from letters only: a slash through a relation
        # or an arrow negates it.
        seq = []
        base_is_letter = False
        for ch in d:
            if is_combining_mark(ch):
                if not base_is_letter:
                    return None
                continue
            base_is_letter = unicodedata.category(ch).startswith("L")
            if ord(ch) in self.rep.targets:
                seq.append(ord(ch))
                continue
            part = self.single(ord(ch))
            if part is None:
                part = self.base_letter(ch)
            if part is None:
                return None
            seq += part
        return seq

    def base_letter(self, ch):
        """A precomposed letter without its marks, or None."""
        base, *marks = unicodedata.normalize("NFD", ch)
        if not marks or not unicodedata.category(base).startswith("L"):
            return None
        if not all(is_combining_mark(m) for m in marks):
            return None
        return [ord(base)] if ord(base) in self.rep.targets else self.single(ord(base))


class GlibcTransliteration:
    """The alternatives of the C library's locale transliteration, by
    character: each a sequence of values, tried in order."""

    ENTRY = re.compile(r"<U([0-9A-Fa-f]{4,8})>\s+(\S+)")
    INCLUDE = re.compile(r'include\s+"([^"]+)"\s*;\s*""')
    ALTERNATIVE = re.compile(r'<U([0-9A-Fa-f]{4,8})>|"((?:<U[0-9A-Fa-f]{4,8}>)*)"')

    def __init__(self, directory, sources):
        self.directory = directory
        self.alternatives = {}
        self.read = []
        for name in sources:
            self.load(name)

    def load(self, name):
        if name in self.read:
            return
        self.read.append(name)
        path = os.path.join(self.directory, name)
        try:
            with open(path, encoding="utf-8") as f:
                lines = f.read().splitlines()
        except OSError as e:
            fail(f"{path}: {e.strerror}")
        includes = []
        inside = False
        for number, line in enumerate(lines, 1):
            text = line.split("%", 1)[0].strip()
            if text == "translit_start":
                inside = True
            elif text == "translit_end":
                inside = False
            elif inside and text:
                if m := self.INCLUDE.fullmatch(text):
                    includes.append(m.group(1))
                elif m := self.ENTRY.fullmatch(text):
                    self.alternatives.setdefault(int(m.group(1), 16), self.parse(m.group(2), path, number))
                else:
                    fail(f"{path}:{number}: unexpected transliteration line")
        if inside:
            fail(f"{path}: translit_start without translit_end")
        for included in includes:
            self.load(included)

    def parse(self, text, path, number):
        alternatives = []
        for part in text.split(";"):
            m = self.ALTERNATIVE.fullmatch(part)
            if not m:
                fail(f"{path}:{number}: unexpected replacement {part}")
            if m.group(1) is not None:
                alternatives.append([int(m.group(1), 16)])
            else:
                alternatives.append([int(v, 16) for v in re.findall(r"<U([0-9A-Fa-f]+)>", m.group(2))])
        return alternatives


def drops_negation(c, seq):
    """Whether seq is c without the overlay marks of its canonical
    decomposition, or nothing for an overlay mark itself."""
    ch = chr(c)
    if not seq and (unicodedata.combining(ch) == OVERLAY or unicodedata.name(ch, "") in KEEP_MARKS):
        return True
    d = unicodedata.normalize("NFD", ch)
    kept = [ord(m) for m in d if unicodedata.combining(m) != OVERLAY]
    return len(kept) < len(d) and seq == kept


def fits(rep, c, seq, capacity):
    """Whether seq may replace c: in the buffer, in the repertoire, keeping
    its negation."""
    return len(seq) <= capacity and rep.has(seq) and not drops_negation(c, seq)


def glibc_replacement(rep, glibc, c, capacity):
    """The first alternative that lies wholly in the repertoire and fits."""
    for seq in glibc.alternatives.get(c, []):
        if fits(rep, c, seq, capacity):
            return seq
    return None


class CLocaleTransliteration:
    """What the C library's EUC-KR//TRANSLIT writes in the C locale, from its
    built-in table: each value converted through the C library's iconv."""

    def __init__(self):
        libc = ctypes.CDLL(None, use_errno=True)
        try:
            version = libc.gnu_get_libc_version
        except AttributeError:
            fail("the C library is not the GNU C library")
        version.restype = ctypes.c_char_p
        self.version = "GNU C Library " + version().decode()
        self.iconv_open = libc.iconv_open
        self.iconv_open.restype = ctypes.c_void_p
        self.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        self.iconv = libc.iconv
        self.iconv.restype = ctypes.c_size_t
        self.iconv.argtypes = [ctypes.c_void_p] + [ctypes.POINTER(ctypes.c_void_p),
                                                   ctypes.POINTER(ctypes.c_size_t)] * 2
        self.iconv_close = libc.iconv_close
        self.iconv_close.argtypes = [ctypes.c_void_p]

    def open(self, to, from_):
        cd = self.iconv_open(to.encode(), from_.encode())
        if cd == ctypes.c_void_p(-1).value:
            fail(f"the C library's iconv cannot convert {from_} to {to}")
        return cd

    def convert(self, cd, data):
        """data converted whole from the initial state, or None."""
        failed = ctypes.c_size_t(-1).value
        src = ctypes.create_string_buffer(data, len(data))
        dst = ctypes.create_string_buffer(256)
        ip, il = ctypes.c_void_p(ctypes.addressof(src)), ctypes.c_size_t(len(data))
        op, ol = ctypes.c_void_p(ctypes.addressof(dst)), ctypes.c_size_t(len(dst))
        self.iconv(cd, None, None, None, None)
        if (self.iconv(cd, ctypes.byref(ip), ctypes.byref(il), ctypes.byref(op), ctypes.byref(ol)) == failed
                or self.iconv(cd, None, None, ctypes.byref(op), ctypes.byref(ol)) == failed):
            if ctypes.get_errno() == errno.E2BIG:
                fail(f"the C library writes more than {len(dst)} bytes for {data.hex()}")
            return None
        return dst.raw[:len(dst) - ol.value]

    def replacements(self, values):
        """{value: sequence} for the values that the C locale transliterates
        to something other than "?"; not those that EUC-KR writes as they
        are (C1 controls, SO, SI, ESC)."""
        saved = locale.setlocale(locale.LC_ALL)
        locale.setlocale(locale.LC_ALL, "C")
        to_euc = self.open("EUC-KR", "UCS-4LE")
        translit = self.open("EUC-KR//TRANSLIT", "UCS-4LE")
        from_euc = self.open("UCS-4LE", "EUC-KR")
        try:
            found = {}
            for c in values:
                ucs4 = c.to_bytes(4, "little")
                if self.convert(to_euc, ucs4) is not None:
                    continue
                out = self.convert(translit, ucs4)
                if out is None or out == b"?":
                    continue
                back = self.convert(from_euc, out)
                if back is None:
                    fail(f"the C library cannot read back what it writes for U+{c:04X}")
                found[c] = [int.from_bytes(back[i:i + 4], "little") for i in range(0, len(back), 4)]
            return found
        finally:
            for cd in (to_euc, translit, from_euc):
                self.iconv_close(cd)
            locale.setlocale(locale.LC_ALL, saved)


class Counts:
    """Where the replacements come from, and what was left out."""

    def __init__(self):
        self.too_long = self.from_glibc = self.from_c_locale = self.c_locale_declined = 0


def build(rep, glibc, c_locale, capacity):
    tr = Transliterator(rep)
    table = {}
    counts = Counts()
    left = []
    for c in range(0x110000):
        if 0xD800 <= c <= 0xDFFF or 0 <= c - SBASE < SCOUNT or c in rep.all:
            continue
        seq = tr.replacement(c)
        if seq is not None and len(seq) > capacity:
            counts.too_long += 1
            seq = None
        if seq is None:
            seq = glibc_replacement(rep, glibc, c, capacity)
            counts.from_glibc += seq is not None
        if seq is None:
            left.append(c)
        else:
            table[c] = seq
    # The C locale only for what the locale files leave without a
    # replacement: their alternatives may keep the script of the character
    # where the repertoire has it (Cyrillic ligature en ghe is "НГ" there,
    # "NG" in the C locale), while the C locale's table spells everything in
    # ASCII.
    declined = {ord(unicodedata.lookup(name)) for name in C_LOCALE_DECLINED}
    for c, seq in c_locale.replacements(c for c in left if c <= 0xFFFF).items():
        if c not in declined and fits(rep, c, seq, capacity):
            table[c] = seq
            counts.from_c_locale += 1
        else:
            counts.c_locale_declined += 1
    for c, seq in table.items():
        if not rep.has(seq) or any(v > 0xFFFF for v in seq):
            fail(f"replacement of U+{c:04X} leaves the repertoire")
    # Every syllable that KS X 1001 lacks gets its make-up sequence.
    for c in range(SBASE, SBASE + SCOUNT):
        if c not in rep.syllables and not rep.has(tr.syllable_makeup(c)):
            fail(f"make-up sequence of U+{c:04X} leaves the repertoire")
    return tr, table, counts


def pack(table):
    """Rows (key, offset, length) into one pool; equal sequences share."""
    pool, rows, where = [], [], {}
    for c in sorted(table):
        seq = tuple(table[c])
        if seq not in where:
            where[seq] = len(pool)
            pool.extend(seq)
        rows.append((c, where[seq] if seq else 0, len(seq)))
    if len(pool) > 0xFFFF:
        fail("value pool exceeds 16-bit offsets")
    return rows, pool


def c_array(values, fmt, per_line):
    lines = []
    for i in range(0, len(values), per_line):
        lines.append("    " + ", ".join(fmt.format(v) for v in values[i:i + per_line]) + ",")
    return "\n".join(lines)


def comment_lines(text, width=78):
    """text as // lines of at most width characters, broken between words."""
    lines, line = [], "//"
    for word in text.split():
        if len(line) + 1 + len(word) > width and line != "//":
            lines.append(line)
            line = "//  "
        line += " " + word
    return "\n".join(lines + [line])


def emit(out, tr, rows, pool, command, glibc, c_locale):
    bits = [0] * ((SCOUNT + 7) // 8)
    for c in tr.rep.syllables:
        bits[(c - SBASE) >> 3] |= 1 << ((c - SBASE) & 7)
    initial, medial, final = tr.makeup
    row_lines = "\n".join(f"    {{0x{k:04X}, {o}, {n}}}," for k, o, n in rows)
    package = debian_package(os.path.join(glibc.directory, glibc.read[0]))
    packaged = f" ({package})" if package else ""
    out.write(f"""// SPDX-License-Identifier: MIT AND Unicode-DFS-2016
// Generated by tools/gen_translit_table.py; do not edit.
// Regenerate with:
//   {command}
// Unicode character data: Python unicodedata {unicodedata.unidata_version}.
{comment_lines("C library transliteration sources: " + ", ".join(glibc.read) + packaged + ".")}
{comment_lines("C-locale transliteration (EUC-KR//TRANSLIT in the C locale): " + c_locale.version + ".")}
// The sources' terms: NOTICE.
// {len(rows)} characters with a replacement, {len(pool)} pooled values,
// {SCOUNT - len(tr.rep.syllables)} Hangul syllables by make-up sequence.
// The layout is the generator's: clang-format leaves it.
// clang-format off

#include "translit_table.h"

const uint8_t ksx1001_syllable_bits[{len(bits)}] = {{
{c_array(bits, "0x{:02X}", 16)}
}};

const uint16_t makeup_initial[{len(initial)}] = {{
{c_array(initial, "0x{:04X}", 10)}
}};

const uint16_t makeup_medial[{len(medial)}] = {{
{c_array(medial, "0x{:04X}", 10)}
}};

const uint16_t makeup_final[{len(final)}] = {{
{c_array(final, "0x{:04X}", 10)}
}};

const translit_row translit_rows[{len(rows)}] = {{
{row_lines}
}};

const size_t translit_row_count = {len(rows)};

const uint16_t translit_pool[{max(len(pool), 1)}] = {{
{c_array(pool or [0], "0x{:04X}", 10)}
}};
""")


def check_unicode_version(allow_change):
    """The committed table was made from the same Unicode data."""
    try:
        with open(COMMITTED_OUTPUT, encoding="utf-8") as f:
            m = UNICODE_VERSION_LINE.search(f.read())
    except FileNotFoundError:
        return
    if m is None:
        fail(f"{os.path.relpath(COMMITTED_OUTPUT, REPO)} records no Unicode version")
    if m.group(1) != unicodedata.unidata_version and not allow_change:
        fail(f"{os.path.relpath(COMMITTED_OUTPUT, REPO)} was made from Unicode {m.group(1)}, "
             f"this Python has {unicodedata.unidata_version}; the table would change with it "
             "(--allow-unicode-version-change to regenerate anyway)")


def shown_command(args):
    """The regenerating command: inputs only where they differ from the
    defaults, paths inside the tree relative to it, never the output."""
    words = ["python3", "tools/gen_translit_table.py"]
    for option, value, default in (("--tables", args.tables, DEFAULT_TABLES),
                                   ("--abi", args.abi, DEFAULT_ABI),
                                   ("--locales", args.locales, DEFAULT_LOCALES)):
        path = os.path.abspath(value)
        if path == os.path.abspath(default):
            continue
        if os.path.commonpath([path, REPO]) == REPO:
            path = os.path.relpath(path, REPO)
        words += [option, path]
    return " ".join(words)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--tables", default=DEFAULT_TABLES, help="source file holding uni2euc_tbl")
    ap.add_argument("--abi", default=DEFAULT_ABI, help="header defining TRANSLIT_BUF_VALUES")
    ap.add_argument("--locales", default=DEFAULT_LOCALES,
                    help="folder of the C library's locale sources (translit_*)")
    ap.add_argument("-o", "--output", default=COMMITTED_OUTPUT,
                    help="C++ source to write (default: the committed one)")
    ap.add_argument("--allow-unicode-version-change", action="store_true",
                    help="regenerate although Python's Unicode data differs from the committed table's")
    args = ap.parse_args()

    check_unicode_version(args.allow_unicode_version_change)
    rep = Repertoire(read_ksx1001_unicode_values(args.tables))
    glibc = GlibcTransliteration(args.locales, GLIBC_SOURCES)
    c_locale = CLocaleTransliteration()
    tr, table, counts = build(rep, glibc, c_locale, read_buffer_capacity(args.abi))
    rows, pool = pack(table)
    with open(args.output, "w", encoding="utf-8", newline="\n") as out:
        emit(out, tr, rows, pool, shown_command(args), glibc, c_locale)
    print(f"{len(rows)} replacements ({counts.from_glibc} from the C library's sources, "
          f"{counts.from_c_locale} from its C locale, {counts.c_locale_declined} of the C locale's "
          f"declined, {counts.too_long} too long left out), {len(pool)} pooled values, "
          f"{SCOUNT - len(rep.syllables)} syllables by make-up sequence", file=sys.stderr)


if __name__ == "__main__":
    main()
