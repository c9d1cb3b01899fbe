// SPDX-License-Identifier: MIT
// KS X 1001 code mapping of the ISO-2022-KR encoding.  An inc is an ASCII
// value (0x00..0x7F) or a KS X 1001 code in the 7-bit form: row + 0x20 in
// bits 15..8, cell + 0x20 in bits 7..0.  The tables hold codes in the EUC
// form, which adds 0x80 to each byte.
#ifndef KSX1001_H
#define KSX1001_H

#include <bit>
#include <stddef.h>
#include <stdint.h>

#include "ascii_block.h"

// One row of a code table; the tables ascend strictly by key.
struct ksx1001_row {
    uint32_t key;
    uint32_t value;
};

inline constexpr size_t UNI2EUC_TBL_ROWS = 10581;
inline constexpr size_t EUC2UNI_TBL_ROWS = 8231;

// Unicode value -> EUC code.  Holds neither ASCII nor the user-defined rows;
// each Hangul code is reached from its syllable and from U+3400 + its index.
extern const ksx1001_row uni2euc_tbl[UNI2EUC_TBL_ROWS];
// EUC code -> Unicode value, one row per code of uni2euc_tbl; Hangul codes
// give the precomposed syllable.
extern const ksx1001_row euc2uni_tbl[EUC2UNI_TBL_ROWS];

// The user-defined rows 41 and 94 correspond by arithmetic to
// U+F700..U+F7BB, 94 values each (U+F7BC..U+F8FF has no counterpart); on
// reading, except for cells 90..94 of row 41, which
// hold five Hangul syllables of the tables.
inline constexpr uint32_t KSX1001_CELLS = 94;
inline constexpr uint32_t KSX1001_FIRST_BYTE = 0x21;
inline constexpr uint32_t USER_AREA_FIRST = 0xF700;
inline constexpr uint32_t USER_AREA_LAST = 0xF8FF;
inline constexpr uint32_t USER_ROW_41_UCS4 = 0xF700;
inline constexpr uint32_t USER_ROW_94_UCS4 = 0xF75E;
inline constexpr uint32_t USER_ROW_41_LEAD = 0x49;
inline constexpr uint32_t USER_ROW_94_LEAD = 0x7E;
inline constexpr uint32_t USER_ROW_41_TABLE_CELLS = 89; // cells 1..89 are user-defined

constexpr bool is_user_defined_pair(uint32_t lead, uint32_t trail)
{
    return lead == USER_ROW_94_LEAD ||
           (lead == USER_ROW_41_LEAD && trail - KSX1001_FIRST_BYTE < USER_ROW_41_TABLE_CELLS);
}

// A KS X 1001 code in the 7-bit form as a 16-bit value whose bytes, stored,
// are the lead then the trail; an ASCII value stays as it is.  The swap is
// its own inverse.
constexpr uint16_t stored_form(uint32_t inc)
{
    if (inc < 0x100 || std::endian::native == std::endian::big)
        return static_cast<uint16_t>(inc);
    return static_cast<uint16_t>((inc >> 8 | inc << 8) & 0xFFFF);
}

// The write form of a value with no counterpart, above every other form.
// It alone has bit 15 set (a pair's bytes are 7-bit), so the vector paths,
// whose gathers bring a form into the high half of a lane, find it by the
// lane's sign.
inline constexpr uint16_t NO_FORM = 0xFFFF;
static_assert((NO_FORM & 0x8000) != 0 && (stored_form(0x7E7E) & 0x8000) == 0);

// The write form of every BMP value: an ASCII byte (0x00..0x7F; not SO, SI
// or ESC, which would forge shift sequences), a KS X 1001 code (the
// stored_form of its 7-bit form, from 0x2121 in either byte order), or
// NO_FORM where the value has no counterpart or is a surrogate, U+FEFF,
// U+FFFE or U+FFFF.  NUL's form is its byte, so that a run that takes NUL
// writes it as any other.  The forward lookup and the writer's run in one
// probe.
struct ksx1001_index {
    uint16_t form[0x10000];
};
extern const ksx1001_index uni2inc_index;

constexpr ksx1001_index make_uni2inc_index(const ksx1001_row (&tbl)[UNI2EUC_TBL_ROWS])
{
    ksx1001_index index{};
    for (uint16_t &form : index.form)
        form = NO_FORM;
    for (uint32_t u = 0; u < 0x80; ++u)
        if (u != ASCII_SO && u != ASCII_SI && u != ASCII_ESC)
            index.form[u] = static_cast<uint16_t>(u);
    for (const ksx1001_row &row : tbl)
        index.form[row.key] = stored_form(row.value & 0x7F7F);
    for (uint32_t u = USER_AREA_FIRST; u <= USER_AREA_LAST; ++u)
        index.form[u] = NO_FORM; // the rest of the area has no counterpart
    for (uint32_t u = 0xD800; u <= 0xDFFF; ++u)
        index.form[u] = NO_FORM; // surrogates are never characters; the writer's run relies on it
    index.form[0xFEFF] = index.form[0xFFFE] = index.form[0xFFFF] = NO_FORM; // nor these three
    for (uint32_t n = 0; n < KSX1001_CELLS; ++n) {
        index.form[USER_ROW_41_UCS4 + n] = stored_form(USER_ROW_41_LEAD << 8 | (KSX1001_FIRST_BYTE + n));
        index.form[USER_ROW_94_UCS4 + n] = stored_form(USER_ROW_94_LEAD << 8 | (KSX1001_FIRST_BYTE + n));
    }
    return index;
}

// The Unicode value of every 7-bit pair at lead << 7 | trail, 0 where the
// pair has none (any other 7-bit bytes): the reverse lookup in one probe,
// with no range check in front of it.  Row KSX1001_SI_ROW, which no pair
// leads, holds what SI and a 7-bit byte after it stand for: the byte, 0 for
// NUL, SO, SI and ESC.
inline constexpr uint32_t KSX1001_SI_ROW = 0x80 | ASCII_SI;
struct ksx1001_pair_index {
    // And one entry more: the vector readers load 32 bits at an entry.
    uint16_t ucs4[((KSX1001_SI_ROW + 1) << 7) + 1];
};
extern const ksx1001_pair_index pair2uni_index;

constexpr ksx1001_pair_index make_pair2uni_index(const ksx1001_row (&tbl)[EUC2UNI_TBL_ROWS])
{
    ksx1001_pair_index index{};
    for (const ksx1001_row &row : tbl)
        index.ucs4[(row.key >> 8 & 0x7F) << 7 | (row.key & 0x7F)] = static_cast<uint16_t>(row.value);
    for (uint32_t n = 0; n < KSX1001_CELLS; ++n) {
        const uint32_t trail = KSX1001_FIRST_BYTE + n;
        if (is_user_defined_pair(USER_ROW_41_LEAD, trail))
            index.ucs4[USER_ROW_41_LEAD << 7 | trail] = static_cast<uint16_t>(USER_ROW_41_UCS4 + n);
        index.ucs4[USER_ROW_94_LEAD << 7 | trail] = static_cast<uint16_t>(USER_ROW_94_UCS4 + n);
    }
    for (uint32_t b = 1; b < 0x80; ++b)
        if (b != ASCII_SO && b != ASCII_SI && b != ASCII_ESC)
            index.ucs4[KSX1001_SI_ROW << 7 | b] = static_cast<uint16_t>(b);
    return index;
}

// The Unicode value of the 7-bit pair lead, trail (each below 0x80), or 0.
inline uint32_t ksx1001_pair_ucs4(uint32_t lead, uint32_t trail) { return pair2uni_index.ucs4[lead << 7 | trail]; }

// The ucs4_to_inc and inc_to_ucs4 slots of iso2022kr_desc; not exported.
extern "C" {
int ucs4_to_iso2022kr_inc(uint32_t *incs, const uint32_t *ucs4, uint64_t ucs4_len);
int iso2022kr_inc_to_ucs4(uint32_t *ucs4, uint64_t *ucs4_len, uint32_t inc);
}

#endif
