// UCS-4 <-> ISO-2022-KR inc.  ASCII maps to itself, KS X 1001 goes through
// the code tables, and the user-defined rows 41 and 94 correspond by
// arithmetic to U+F700..U+F7BB.
#include "ksx1001.h"

namespace {

constexpr uint32_t NO_COUNTERPART = 0xFFFFFFFF;

constexpr uint32_t ASCII_LIMIT = 0x80;
constexpr uint32_t BMP_LAST = 0xFFFF;
constexpr uint32_t SHIFT_OUT = 0x0E;
constexpr uint32_t SHIFT_IN = 0x0F;
constexpr uint32_t ESCAPE = 0x1B;

constexpr uint32_t CELLS_PER_ROW = 94;
constexpr uint32_t EUC_BITS = 0x8080;
constexpr uint32_t SEVEN_BIT_FIRST_CELL = 0x21;
constexpr uint32_t EUC_FIRST_CELL = 0xA1;
constexpr uint32_t EUC_LAST_CELL = 0xFE;

// U+F700..U+F8FF is set aside for the user-defined rows; the first 94 values
// go to row 41, the next 94 to row 94, the rest has no counterpart.
constexpr uint32_t USER_AREA_FIRST = 0xF700;
constexpr uint32_t USER_AREA_LAST = 0xF8FF;
constexpr uint32_t USER_ROW_41_UCS4 = 0xF700;
constexpr uint32_t USER_ROW_94_UCS4 = 0xF75E;
constexpr uint32_t USER_ROW_41_LEAD = 0x49;
constexpr uint32_t USER_ROW_94_LEAD = 0x7E;
constexpr uint32_t EUC_USER_ROW_41_LEAD = 0xC9;
constexpr uint32_t EUC_USER_ROW_94_LEAD = 0xFE;

// Cells 90..94 of row 41 hold five Hangul syllables, found in the table.
constexpr uint32_t EUC_ADDED_SYLLABLES_FIRST = 0xC9FA;
constexpr uint32_t EUC_ADDED_SYLLABLES_LAST = 0xC9FE;

// Binary search of a table ascending by key; null when the key is absent.
const ksx1001_row *find_row(const ksx1001_row *tbl, size_t rows, uint32_t key)
{
    ptrdiff_t low = 0;
    ptrdiff_t high = ptrdiff_t(rows) - 1;
    while (low <= high) {
        const ptrdiff_t mid = low + (high - low) / 2;
        if (key < tbl[mid].key)
            high = mid - 1;
        else if (key > tbl[mid].key)
            low = mid + 1;
        else
            return &tbl[mid];
    }
    return nullptr;
}

// SO, SI and ESC written as ASCII would forge shift or designation
// sequences in the output, so they have no counterpart.
bool is_shift_control(uint32_t u)
{
    return u == SHIFT_OUT || u == SHIFT_IN || u == ESCAPE;
}

uint32_t user_defined_inc(uint32_t u)
{
    const uint32_t n = u - USER_AREA_FIRST;
    if (n < CELLS_PER_ROW)
        return USER_ROW_41_LEAD << 8 | (SEVEN_BIT_FIRST_CELL + n);
    if (n < 2 * CELLS_PER_ROW)
        return USER_ROW_94_LEAD << 8 | (SEVEN_BIT_FIRST_CELL + n - CELLS_PER_ROW);
    return NO_COUNTERPART;
}

uint32_t inc_of(uint32_t u)
{
    if (is_shift_control(u))
        return NO_COUNTERPART;
    if (u < ASCII_LIMIT)
        return u;
    if (u > BMP_LAST)
        return NO_COUNTERPART;
    if (u >= USER_AREA_FIRST && u <= USER_AREA_LAST)
        return user_defined_inc(u);
    const uint32_t inc = uni2inc_index.inc[u];
    return inc != 0 ? inc : NO_COUNTERPART;
}

bool is_user_defined_code(uint32_t euc)
{
    const uint32_t lead = euc >> 8;
    const bool user_row = lead == EUC_USER_ROW_41_LEAD || lead == EUC_USER_ROW_94_LEAD;
    return user_row && !(euc >= EUC_ADDED_SYLLABLES_FIRST && euc <= EUC_ADDED_SYLLABLES_LAST);
}

uint32_t user_defined_ucs4(uint32_t euc)
{
    const uint32_t cell = euc & 0xFF;
    if (cell < EUC_FIRST_CELL || cell > EUC_LAST_CELL)
        return NO_COUNTERPART;
    const uint32_t base = (euc >> 8) == EUC_USER_ROW_41_LEAD ? USER_ROW_41_UCS4 : USER_ROW_94_UCS4;
    return base + (cell - EUC_FIRST_CELL);
}

uint32_t ucs4_of(uint32_t inc)
{
    if (inc < ASCII_LIMIT)
        return inc;
    const uint32_t euc = inc | EUC_BITS;
    if (is_user_defined_code(euc))
        return user_defined_ucs4(euc);
    const ksx1001_row *row = find_row(euc2uni_tbl, EUC2UNI_TBL_ROWS, euc);
    return row ? row->value : NO_COUNTERPART;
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
