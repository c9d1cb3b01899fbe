#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Generates the KS X 1001 code tables of the ISO-2022-KR encoding.

Writes a C++ source holding two constant tables of {key, value} rows:

  uni2euc_tbl  Unicode value -> EUC code, ascending by Unicode value
  euc2uni_tbl  EUC code -> Unicode value, ascending by code

The symbol rows 1..12 are the runs below.  The Hangul syllables of rows
16..40 and the Hanja of rows 42..93 are read from the glibc EUC-KR charmap.
Each Hangul code is also reached from U+3400 + its index, the place that
Unicode 1.1 gave the syllable; euc2uni_tbl gives the precomposed syllable.
Five syllables outside KS X 1001 take cells 90..94 of the user-defined
row 41.  Every row count and landmark value is checked; any surprise in
the charmap stops the script with a message and a non-zero exit status.

Usage:
  python3 tools/gen_ksx1001_tables.py [--charmap /usr/share/i18n/charmaps/EUC-KR.gz]
      [--output FILE]

The output defaults to encodings/ISO2022-KR/ksx1001_tables.cpp.  Its header
names the command relative to the source tree, without --output, so that
the file is the same wherever it is written, and where the charmap comes
from: the Debian package that ships it, with its source package's upstream
version (NOTICE gives the terms).
"""

import argparse
import gzip
import os
import re
import sys
import textwrap

from table_provenance import debian_package

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_CHARMAP = "/usr/share/i18n/charmaps/EUC-KR.gz"
DEFAULT_OUTPUT = os.path.join(REPO, "encodings", "ISO2022-KR", "ksx1001_tables.cpp")

# Rows 1..12: (EUC lead byte, number of cells, runs).  A run "B4-BD U+3008-U+3011"
# maps the cells in order onto the values in order; unlisted cells are empty.
SYMBOL_ROWS = [
    (0xA1, 94, """
        A1-A3 U+3000-U+3002; A4 U+00B7; A5-A6 U+2025-U+2026; A7 U+00A8; A8 U+3003;
        A9 U+00AD; AA U+2015; AB U+2225; AC U+FF3C; AD U+223C; AE-AF U+2018-U+2019;
        B0-B1 U+201C-U+201D; B2-B3 U+3014-U+3015; B4-BD U+3008-U+3011; BE U+00B1;
        BF U+00D7; C0 U+00F7; C1 U+2260; C2-C3 U+2264-U+2265; C4 U+221E; C5 U+2234;
        C6 U+00B0; C7-C8 U+2032-U+2033; C9 U+2103; CA U+212B; CB-CC U+FFE0-U+FFE1;
        CD U+FFE5; CE U+2642; CF U+2640; D0 U+2220; D1 U+22A5; D2 U+2312; D3 U+2202;
        D4 U+2207; D5 U+2261; D6 U+2252; D7 U+00A7; D8 U+203B; D9 U+2606; DA U+2605;
        DB U+25CB; DC U+25CF; DD U+25CE; DE U+25C7; DF U+25C6; E0 U+25A1; E1 U+25A0;
        E2 U+25B3; E3 U+25B2; E4 U+25BD; E5 U+25BC; E6 U+2192; E7-E8 U+2190-U+2191;
        E9-EA U+2193-U+2194; EB U+3013; EC-ED U+226A-U+226B; EE U+221A; EF U+223D;
        F0 U+221D; F1 U+2235; F2-F3 U+222B-U+222C; F4 U+2208; F5 U+220B;
        F6-F7 U+2286-U+2287; F8-F9 U+2282-U+2283; FA U+222A; FB U+2229;
        FC-FD U+2227-U+2228; FE U+FFE2
    """),
    (0xA2, 71, """
        A1 U+21D2; A2 U+21D4; A3 U+2200; A4 U+2203; A5 U+00B4; A6 U+FF5E; A7 U+02C7;
        A8 U+02D8; A9 U+02DD; AA U+02DA; AB U+02D9; AC U+00B8; AD U+02DB; AE U+00A1;
        AF U+00BF; B0 U+02D0; B1 U+222E; B2 U+2211; B3 U+220F; B4 U+00A4; B5 U+2109;
        B6 U+2030; B7 U+25C1; B8 U+25C0; B9 U+25B7; BA U+25B6; BB U+2664;
        BC-BD U+2660-U+2661; BE U+2665; BF U+2667; C0 U+2663; C1 U+2299; C2 U+25C8;
        C3 U+25A3; C4-C5 U+25D0-U+25D1; C6 U+2592; C7-C8 U+25A4-U+25A5; C9 U+25A8;
        CA U+25A7; CB U+25A6; CC U+25A9; CD U+2668; CE U+260F; CF U+260E; D0 U+261C;
        D1 U+261E; D2 U+00B6; D3-D4 U+2020-U+2021; D5 U+2195; D6 U+2197; D7 U+2199;
        D8 U+2196; D9 U+2198; DA U+266D; DB-DC U+2669-U+266A; DD U+266C; DE U+327F;
        DF U+321C; E0 U+2116; E1 U+33C7; E2 U+2122; E3 U+33C2; E4 U+33D8; E5 U+2121;
        E6 U+20AC; E7 U+00AE
    """),
    (0xA3, 94, """
        A1-DB U+FF01-U+FF3B; DC U+FFE6; DD-FD U+FF3D-U+FF5D; FE U+FFE3
    """),
    (0xA4, 94, """
        A1-FE U+3131-U+318E
    """),
    (0xA5, 68, """
        A1-AA U+2170-U+2179; B0-B9 U+2160-U+2169; C1-D1 U+0391-U+03A1;
        D2-D8 U+03A3-U+03A9; E1-F1 U+03B1-U+03C1; F2-F8 U+03C3-U+03C9
    """),
    (0xA6, 68, """
        A1 U+2500; A2 U+2502; A3 U+250C; A4 U+2510; A5 U+2518; A6 U+2514; A7 U+251C;
        A8 U+252C; A9 U+2524; AA U+2534; AB U+253C; AC U+2501; AD U+2503; AE U+250F;
        AF U+2513; B0 U+251B; B1 U+2517; B2 U+2523; B3 U+2533; B4 U+252B; B5 U+253B;
        B6 U+254B; B7 U+2520; B8 U+252F; B9 U+2528; BA U+2537; BB U+253F; BC U+251D;
        BD U+2530; BE U+2525; BF U+2538; C0 U+2542; C1 U+2512; C2 U+2511; C3 U+251A;
        C4 U+2519; C5 U+2516; C6 U+2515; C7 U+250E; C8 U+250D; C9-CA U+251E-U+251F;
        CB-CC U+2521-U+2522; CD-CE U+2526-U+2527; CF-D0 U+2529-U+252A;
        D1-D2 U+252D-U+252E; D3-D4 U+2531-U+2532; D5-D6 U+2535-U+2536;
        D7-D8 U+2539-U+253A; D9-DA U+253D-U+253E; DB-DC U+2540-U+2541;
        DD-E4 U+2543-U+254A
    """),
    (0xA7, 79, """
        A1-A3 U+3395-U+3397; A4 U+2113; A5 U+3398; A6 U+33C4; A7-AA U+33A3-U+33A6;
        AB-B4 U+3399-U+33A2; B5 U+33CA; B6-B8 U+338D-U+338F; B9 U+33CF;
        BA-BB U+3388-U+3389; BC U+33C8; BD-BE U+33A7-U+33A8; BF-C8 U+33B0-U+33B9;
        C9-CD U+3380-U+3384; CE-D3 U+33BA-U+33BF; D4-D8 U+3390-U+3394; D9 U+2126;
        DA-DB U+33C0-U+33C1; DC-DE U+338A-U+338C; DF U+33D6; E0 U+33C5;
        E1-E3 U+33AD-U+33AF; E4 U+33DB; E5-E8 U+33A9-U+33AC; E9 U+33DD; EA U+33D0;
        EB U+33D3; EC U+33C3; ED U+33C9; EE U+33DC; EF U+33C6
    """),
    (0xA8, 91, """
        A1 U+00C6; A2 U+00D0; A3 U+00AA; A4 U+0126; A6 U+0132; A8 U+013F; A9 U+0141;
        AA U+00D8; AB U+0152; AC U+00BA; AD U+00DE; AE U+0166; AF U+014A;
        B1-CC U+3260-U+327B; CD-E6 U+24D0-U+24E9; E7-F5 U+2460-U+246E; F6 U+00BD;
        F7-F8 U+2153-U+2154; F9 U+00BC; FA U+00BE; FB-FE U+215B-U+215E
    """),
    (0xA9, 94, """
        A1 U+00E6; A2 U+0111; A3 U+00F0; A4 U+0127; A5 U+0131; A6 U+0133; A7 U+0138;
        A8 U+0140; A9 U+0142; AA U+00F8; AB U+0153; AC U+00DF; AD U+00FE; AE U+0167;
        AF U+014B; B0 U+0149; B1-CC U+3200-U+321B; CD-E6 U+249C-U+24B5;
        E7-F5 U+2474-U+2482; F6 U+00B9; F7-F8 U+00B2-U+00B3; F9 U+2074; FA U+207F;
        FB-FE U+2081-U+2084
    """),
    (0xAA, 83, """
        A1-F3 U+3041-U+3093
    """),
    (0xAB, 86, """
        A1-F6 U+30A1-U+30F6
    """),
    (0xAC, 66, """
        A1-A6 U+0410-U+0415; A7 U+0401; A8-C1 U+0416-U+042F; D1-D6 U+0430-U+0435;
        D7 U+0451; D8-F1 U+0436-U+044F
    """),
]

# Cells 90..94 of row 41, given to five syllables that KS X 1001 lacks.
ADDED_SYLLABLES = [(0xC9FA, 0xB894), (0xC9FB, 0xC330), (0xC9FC, 0xC3BC),
                   (0xC9FD, 0xC4D4), (0xC9FE, 0xCB2C)]

HANGUL_LEADS = range(0xB0, 0xC9)     # rows 16..40
HANJA_LEADS = range(0xCA, 0xFE)      # rows 42..93
CELLS = range(0xA1, 0xFF)            # cells 1..94
HANGUL_ALIAS_BASE = 0x3400
COMPAT_IDEOGRAPHS = range(0xF900, 0xFA0C)

EXPECTED_SECTION_ROWS = {"symbols": 988, "hangul": 4700, "added": 5, "hanja": 4888}
EXPECTED_TOTAL_ROWS = 10581
EXPECTED_CODES = 8231
LATIN1 = ([0xA1, 0xA4, 0xA7, 0xA8, 0xAA, 0xAD, 0xAE] + list(range(0xB0, 0xB5))
          + list(range(0xB6, 0xBB)) + list(range(0xBC, 0xC0))
          + [0xC6, 0xD0, 0xD7, 0xD8, 0xDE, 0xDF, 0xE6, 0xF0, 0xF7, 0xF8, 0xFE])
LANDMARKS = {0xF900: 0xCBD0, 0xF901: 0xCBD6, 0xFA0B: 0xFCA9, 0x4F3D: 0xCAA1,
             0x4F73: 0xCAA2, 0x8A70: 0xFDFE, 0x4E00: 0xECE9, 0xAC00: 0xB0A1,
             0xD79D: 0xC8FE}


class TableError(Exception):
    pass


def check(cond, message):
    if not cond:
        raise TableError(message)


def parse_symbol_rows():
    """EUC code -> Unicode value for rows 1..12."""
    run_re = re.compile(r"^([0-9A-F]{2})(?:-([0-9A-F]{2}))? U\+([0-9A-F]{4})(?:-U\+([0-9A-F]{4}))?$")
    table = {}
    for lead, cells, text in SYMBOL_ROWS:
        row = {}
        for run in " ".join(text.split()).split(";"):
            m = run_re.match(run.strip())
            check(m, f"row 0x{lead:02X}: cannot read the run {run.strip()!r}")
            first, last = int(m[1], 16), int(m[2] or m[1], 16)
            ufirst, ulast = int(m[3], 16), int(m[4] or m[3], 16)
            check(last - first == ulast - ufirst and last >= first,
                  f"row 0x{lead:02X}: run {run.strip()!r} has unequal lengths")
            for i in range(last - first + 1):
                check(first + i in CELLS, f"row 0x{lead:02X}: cell 0x{first + i:02X} out of range")
                check(first + i not in row, f"row 0x{lead:02X}: cell 0x{first + i:02X} given twice")
                row[first + i] = ufirst + i
        check(len(row) == cells, f"row 0x{lead:02X}: {len(row)} cells, expected {cells}")
        table.update({lead << 8 | cell: u for cell, u in row.items()})
    check(max(c for c in table if c >> 8 == 0xA2) == 0xA2E7, "row 2 must end at cell 0xE7")
    return table


def read_charmap(path):
    """EUC code -> Unicode value for every two-byte entry of a glibc charmap."""
    entry_re = re.compile(r"^<U([0-9A-Fa-f]{4,8})>\s+/x([0-9a-fA-F]{2})/x([0-9a-fA-F]{2})\s")
    opener = gzip.open if path.endswith(".gz") else open
    try:
        with opener(path, "rt", encoding="ascii", errors="replace") as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise TableError(f"cannot read {path}: {e}")
    codes = {}
    for line in lines:
        m = entry_re.match(line)
        if not m:
            continue
        code = int(m[2], 16) << 8 | int(m[3], 16)
        check(code not in codes, f"charmap gives code 0x{code:04X} twice")
        codes[code] = int(m[1], 16)
    check(codes, f"{path}: no two-byte entries")
    return codes


def charmap_rows(charmap, leads, what):
    """The charmap's entries for the given rows, each of which must be full."""
    table = {}
    for lead in leads:
        for cell in CELLS:
            code = lead << 8 | cell
            check(code in charmap, f"charmap lacks {what} code 0x{code:04X}")
            table[code] = charmap[code]
    return table


def hangul_rows(charmap):
    table = charmap_rows(charmap, HANGUL_LEADS, "Hangul")
    values = [table[c] for c in sorted(table)]
    check(len(values) == 2350, f"{len(values)} Hangul codes, expected 2350")
    check(all(0xAC00 <= u <= 0xD7A3 for u in values), "Hangul value outside U+AC00..U+D7A3")
    check(all(a < b for a, b in zip(values, values[1:])),
          "Hangul values do not ascend with the codes")
    return table


def hanja_rows(charmap):
    table = charmap_rows(charmap, HANJA_LEADS, "Hanja")
    ordered = sorted(table)
    compat = [table[c] for c in ordered if table[c] in COMPAT_IDEOGRAPHS]
    unified = [table[c] for c in ordered if table[c] not in COMPAT_IDEOGRAPHS]
    check(compat == list(COMPAT_IDEOGRAPHS),
          "compatibility ideographs are not U+F900..U+FA0B ascending with the codes")
    check(len(unified) == 4620 and len(set(unified)) == 4620,
          f"{len(unified)} unified ideographs ({len(set(unified))} distinct), expected 4620")
    check(all(0x4E00 <= u <= 0x9F9C for u in unified), "Hanja outside U+4E00..U+9F9C")
    return table


def hangul_alias(code):
    return HANGUL_ALIAS_BASE + ((code >> 8) - 0xB0) * 94 + ((code & 0xFF) - 0xA1)


def build_tables(charmap):
    symbols = parse_symbol_rows()
    hangul = hangul_rows(charmap)
    hanja = hanja_rows(charmap)
    sections = {
        "symbols": [(u, c) for c, u in symbols.items()],
        "hangul": [(u, c) for c, u in hangul.items()] + [(hangul_alias(c), c) for c in hangul],
        "added": [(u, c) for c, u in ADDED_SYLLABLES],
        "hanja": [(u, c) for c, u in hanja.items()],
    }
    for name, rows in sections.items():
        check(len(rows) == EXPECTED_SECTION_ROWS[name],
              f"{name}: {len(rows)} rows, expected {EXPECTED_SECTION_ROWS[name]}")

    uni2euc = sorted(r for rows in sections.values() for r in rows)
    check(len(uni2euc) == EXPECTED_TOTAL_ROWS, f"{len(uni2euc)} rows, expected {EXPECTED_TOTAL_ROWS}")
    check(all(a[0] < b[0] for a, b in zip(uni2euc, uni2euc[1:])), "a Unicode value occurs twice")
    check(uni2euc[0][0] == 0xA1 and uni2euc[-1][0] == 0xFFE6, "Unicode values must span U+00A1..U+FFE6")
    codes = {c for _, c in uni2euc}
    check(len(codes) == EXPECTED_CODES, f"{len(codes)} distinct codes, expected {EXPECTED_CODES}")
    check(min(codes) == 0xA1A1 and max(codes) == 0xFDFE, "codes must span 0xA1A1..0xFDFE")
    check(all((c >> 8) in CELLS and (c & 0xFF) in CELLS for c in codes), "a code byte is outside 0xA1..0xFE")
    latin1 = [u for u, _ in uni2euc if u <= 0xFF]
    check(latin1 == LATIN1, "the Latin-1 values differ from the expected list: "
          + " ".join(f"U+{u:04X}" for u in sorted(set(latin1) ^ set(LATIN1))))
    forward = dict(uni2euc)
    for u, c in LANDMARKS.items():
        check(forward.get(u) == c, f"U+{u:04X} maps to 0x{forward.get(u, 0):04X}, expected 0x{c:04X}")
    check(all(forward[hangul_alias(c)] == c for c in (0xB0A1, 0xC8FE)), "Hangul aliases misplaced")

    reverse = {c: u for u, c in uni2euc if not HANGUL_ALIAS_BASE <= u < HANGUL_ALIAS_BASE + 2350}
    euc2uni = sorted(reverse.items())
    check(len(euc2uni) == EXPECTED_CODES and set(reverse) == codes, "reverse table is not complete")
    return uni2euc, euc2uni


def left_out_of_symbols(charmap, uni2euc):
    """Charmap entries of rows 1..12 that the symbol runs do not hold."""
    held = set(uni2euc)
    return [(c, u) for c, u in sorted(charmap.items())
            if 0xA1 <= c >> 8 <= 0xAC and (u, c) not in held]


def format_rows(rows, per_line=5):
    lines = []
    for i in range(0, len(rows), per_line):
        chunk = rows[i:i + per_line]
        lines.append("    " + " ".join(f"{{0x{a:04X}, 0x{b:04X}}}," for a, b in chunk))
    return "\n".join(lines)


def charmap_provenance(path):
    """Where the charmap comes from, as the generated file records it."""
    package = debian_package(path)
    name = os.path.basename(path)
    source = f"the C library's charmap {name} ({package})" if package else f"the charmap {name}"
    return "\n".join(textwrap.wrap(f"// Rows 16..40 and 42..93: {source}.", width=78,
                                    subsequent_indent="//   "))


def render(uni2euc, euc2uni, command, charmap_source):
    return f"""// SPDX-License-Identifier: MIT
// Generated by tools/gen_ksx1001_tables.py; do not edit.
// Regenerate with:
//   {command}
{charmap_source}
// Rows 1..12 and the syllables added to row 41: the generator.
// The sources' terms: NOTICE.
// The layout is the generator's: clang-format leaves it.
// clang-format off
#include "ksx1001.h"

// Unicode value -> KS X 1001 code in the EUC form, ascending by Unicode value.
constexpr ksx1001_row uni2euc_tbl[UNI2EUC_TBL_ROWS] = {{
{format_rows(uni2euc)}
}};

// KS X 1001 code in the EUC form -> Unicode value, ascending by code.
constexpr ksx1001_row euc2uni_tbl[EUC2UNI_TBL_ROWS] = {{
{format_rows(euc2uni)}
}};

// The direct indexes of the two mappings, derived from the tables by the
// compiler.
constexpr ksx1001_index uni2inc_index = make_uni2inc_index(uni2euc_tbl);
constexpr ksx1001_pair_index pair2uni_index = make_pair2uni_index(euc2uni_tbl);
"""


def main():
    ap = argparse.ArgumentParser(description="Generate the KS X 1001 code tables.")
    ap.add_argument("--charmap", default=DEFAULT_CHARMAP, help="glibc EUC-KR charmap (.gz or plain)")
    ap.add_argument("-o", "--output", default=DEFAULT_OUTPUT,
                    help="C++ source to write (default: the committed one)")
    args = ap.parse_args()

    try:
        charmap = read_charmap(args.charmap)
        uni2euc, euc2uni = build_tables(charmap)
    except TableError as e:
        sys.exit(f"gen_ksx1001_tables.py: error: {e}")

    command = f"python3 tools/gen_ksx1001_tables.py --charmap {args.charmap}"
    with open(args.output, "w", encoding="ascii", newline="\n") as f:
        f.write(render(uni2euc, euc2uni, command, charmap_provenance(args.charmap)))

    print(f"{args.output}: uni2euc_tbl {len(uni2euc)} rows, euc2uni_tbl {len(euc2uni)} rows")
    for c, u in left_out_of_symbols(charmap, uni2euc):
        print(f"  left out: charmap 0x{c:04X} U+{u:04X}")


if __name__ == "__main__":
    main()
