// KS X 1001 code mapping of the ISO-2022-KR encoding.  An inc is an ASCII
// value (0x00..0x7F) or a KS X 1001 code in the 7-bit form: row + 0x20 in
// bits 15..8, cell + 0x20 in bits 7..0.  The tables hold codes in the EUC
// form, which adds 0x80 to each byte.
#ifndef KSX1001_H
#define KSX1001_H

#include <stddef.h>
#include <stdint.h>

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

// For every BMP value its inc in the 7-bit form, 0 where uni2euc_tbl has no
// row: the forward lookup in one probe.
struct ksx1001_index {
    uint16_t inc[0x10000];
};
extern const ksx1001_index uni2inc_index;

constexpr ksx1001_index make_uni2inc_index(const ksx1001_row (&tbl)[UNI2EUC_TBL_ROWS])
{
    ksx1001_index index{};
    for (const ksx1001_row &row : tbl)
        index.inc[row.key] = static_cast<uint16_t>(row.value & 0x7F7F);
    return index;
}

// The ucs4_to_inc and inc_to_ucs4 slots of iso2022kr_desc; not exported.
extern "C" {
int ucs4_to_iso2022kr_inc(uint32_t *incs, const uint32_t *ucs4, uint64_t ucs4_len);
int iso2022kr_inc_to_ucs4(uint32_t *ucs4, uint64_t *ucs4_len, uint32_t inc);
}

#endif
