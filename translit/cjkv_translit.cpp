// SPDX-License-Identifier: MIT
// The transliteration module: for a character that ISO-2022-KR lacks, a
// replacement in UCS-4 that it can write.  Constant data only; nothing is
// allocated and nothing changes between calls.
#include <type_traits>

#include <icvhost/translit_abi.h>

#include "encoding_common.h"
#include "translit_table.h"
#include "ucs_common.h"

namespace {

// KS X 1001 spells a syllable that it lacks as filler, initial, medial and
// final, each a compatibility jamo; the filler also stands for "no final".
constexpr uint32_t HANGUL_FILLER = 0x3164;
constexpr size_t MAKEUP_VALUES = 4;

static_assert(MAKEUP_VALUES <= TRANSLIT_BUF_VALUES);

// The make-up sequence of a syllable that KS X 1001 lacks; false for any
// other value.
bool syllable_makeup(uint32_t c, uint32_t *buf, size_t *count)
{
    const uint32_t index = c - SYLLABLE_BASE;
    if (index >= SYLLABLE_COUNT || (ksx1001_syllable_bits[index / 8] >> (index % 8) & 1))
        return false;
    buf[0] = HANGUL_FILLER;
    buf[1] = makeup_initial[index / (MEDIAL_COUNT * FINAL_COUNT)];
    buf[2] = makeup_medial[index / FINAL_COUNT % MEDIAL_COUNT];
    buf[3] = makeup_final[index % FINAL_COUNT];
    *count = MAKEUP_VALUES;
    return true;
}

const translit_row *find_row(uint32_t c)
{
    size_t low = 0;
    size_t high = translit_row_count;
    while (low < high) {
        const size_t mid = low + (high - low) / 2;
        if (translit_rows[mid].key < c)
            low = mid + 1;
        else if (translit_rows[mid].key > c)
            high = mid;
        else
            return &translit_rows[mid];
    }
    return nullptr;
}

// The tabulated replacement of any other character.
bool table_replacement(uint32_t c, uint32_t *buf, size_t *count)
{
    const translit_row *row = find_row(c);
    if (row == nullptr || row->length > TRANSLIT_BUF_VALUES)
        return false;
    for (size_t i = 0; i < row->length; ++i)
        buf[i] = translit_pool[row->offset + i];
    *count = row->length;
    return true;
}

} // namespace

extern "C" ICV_EXPORT int transliterate(uint32_t *buf, uint64_t *len, const uint32_t *ucs4, uint64_t ucs4_len)
{
    // One character is one UCS-4 value; anything else gets no offer.
    if (buf == nullptr || len == nullptr || ucs4 == nullptr || ucs4_len != sizeof(uint32_t))
        return 0;
    size_t count = 0;
    if (!syllable_makeup(ucs4[0], buf, &count) && !table_replacement(ucs4[0], buf, &count))
        return 0;
    *len = count * sizeof(uint32_t);
    return 1;
}

static_assert(std::is_same_v<decltype(&transliterate), translit_func>);
