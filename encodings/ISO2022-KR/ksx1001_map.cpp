// SPDX-License-Identifier: MIT
// UCS-4 <-> ISO-2022-KR inc, each way through one direct index derived from
// the code tables (ksx1001.h).
#include "ksx1001.h"

namespace {

constexpr uint32_t NO_COUNTERPART = 0xFFFFFFFF;

constexpr uint32_t ASCII_LIMIT = 0x80;
constexpr uint32_t BMP_LAST = 0xFFFF;
constexpr uint32_t EUC_BITS = 0x8080;
constexpr uint32_t EUC_FIRST_BYTE = 0xA1;
constexpr uint32_t EUC_LAST_BYTE = 0xFE;

// Through the write-form table, which holds ASCII without SO, SI and ESC,
// KS X 1001 and the user-defined rows.
uint32_t inc_of(uint32_t u)
{
    if (u > BMP_LAST)
        return NO_COUNTERPART;
    const uint16_t form = uni2inc_index.form[u];
    return form != NO_FORM ? stored_form(form) : NO_COUNTERPART;
}

bool is_euc_byte(uint32_t b) { return b >= EUC_FIRST_BYTE && b <= EUC_LAST_BYTE; }

uint32_t ucs4_of(uint32_t inc)
{
    if (inc < ASCII_LIMIT)
        return inc;
    const uint32_t euc = inc | EUC_BITS;
    const uint32_t lead = euc >> 8, trail = euc & 0xFF;
    if (!is_euc_byte(lead) || !is_euc_byte(trail))
        return NO_COUNTERPART;
    const uint32_t u = ksx1001_pair_ucs4(lead & 0x7F, trail & 0x7F);
    return u != 0 ? u : NO_COUNTERPART;
}

} // namespace

// Reads exactly one UCS-4 value; the length is not consulted.
int ucs4_to_iso2022kr_inc(uint32_t *incs, const uint32_t *ucs4, uint64_t)
{
    const uint32_t inc = inc_of(*ucs4);
    if (inc == NO_COUNTERPART)
        return 0;
    *incs = inc;
    return 4;
}

// Accepts the 7-bit and the EUC form of a code.
int iso2022kr_inc_to_ucs4(uint32_t *ucs4, uint64_t *ucs4_len, uint32_t inc)
{
    const uint32_t u = ucs4_of(inc);
    if (u == NO_COUNTERPART)
        return 0;
    *ucs4 = u;
    *ucs4_len = 4;
    return 4;
}
