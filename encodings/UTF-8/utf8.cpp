// The UTF-8 encoding: every Unicode scalar value in one to four bytes.  An
// inc is the Unicode value itself, as for UCS-4, so the mappings to and from
// UCS-4 copy the value.  The encoding has no state.
//
// The reader accepts well-formed UTF-8 only: no overlong form, no surrogate,
// nothing above U+10FFFF.  An illegal sequence is the longest start of a
// well-formed sequence before the byte that breaks it, or the breaking byte
// alone when no sequence can start with it, so every policy replaces or
// drops exactly that much and the next character is read from the byte
// after it.
#include <errno.h>

#include "encoding_common.h"
#include "ucs_common.h"
#include "utf8.h"

namespace {

constexpr uint32_t BYTE_ORDER_MARK = 0xFEFF;
constexpr uint32_t ASCII_LIMIT = 0x80;
constexpr uint32_t TWO_BYTE_LIMIT = 0x800;
constexpr uint32_t THREE_BYTE_LIMIT = 0x10000;
constexpr uint32_t UNICODE_LAST = 0x10FFFF;
constexpr uint32_t SURROGATE_FIRST = 0xD800;
constexpr uint32_t SURROGATE_LAST = 0xDFFF;

constexpr unsigned char CONTINUATION_FIRST = 0x80;
constexpr unsigned char CONTINUATION_LAST = 0xBF;
constexpr unsigned char CONTINUATION_PAYLOAD = 0x3F;
constexpr unsigned CONTINUATION_BITS = 6;

// The bytes of one sequence and the range its second byte must lie in;
// the later bytes are plain continuation bytes.
struct sequence_shape {
    int length; // 0: no sequence starts with this byte
    unsigned char second_first;
    unsigned char second_last;
};

// Well-formed byte sequences: each lead byte names the length, and the
// ranges of the second byte keep out overlong forms (E0, F0), surrogates
// (ED) and values above U+10FFFF (F4).
sequence_shape shape_of(unsigned char lead)
{
    if (lead >= 0xC2 && lead <= 0xDF)
        return {2, CONTINUATION_FIRST, CONTINUATION_LAST};
    if (lead == 0xE0)
        return {3, 0xA0, CONTINUATION_LAST};
    if (lead == 0xED)
        return {3, CONTINUATION_FIRST, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF)
        return {3, CONTINUATION_FIRST, CONTINUATION_LAST};
    if (lead == 0xF0)
        return {4, 0x90, CONTINUATION_LAST};
    if (lead >= 0xF1 && lead <= 0xF3)
        return {4, CONTINUATION_FIRST, CONTINUATION_LAST};
    if (lead == 0xF4)
        return {4, CONTINUATION_FIRST, 0x8F};
    return {0, 0, 0};
}

// The payload bits of a lead byte of a sequence of n bytes.
uint32_t lead_payload(unsigned char lead, int n) { return lead & (0x7Fu >> n); }

// U+FFFE and U+FFFF are well-formed UTF-8 but illegal as UCS-4 input, where
// they stand for a byte-swapped byte-order mark; both readers refuse them, so
// a text converts the same whichever of the two it comes in.
bool is_refused_value(uint32_t v) { return v == 0xFFFE || v == 0xFFFF; }

bool is_scalar_value(uint32_t c) { return c <= UNICODE_LAST && !(c >= SURROGATE_FIRST && c <= SURROGATE_LAST); }

int utf8_length(uint32_t c)
{
    if (c < ASCII_LIMIT)
        return 1;
    if (c < TWO_BYTE_LIMIT)
        return 2;
    if (c < THREE_BYTE_LIMIT)
        return 3;
    return 4;
}

// The marker bits of a lead byte of a sequence of n > 1 bytes.
unsigned char lead_marker(int n) { return static_cast<unsigned char>(0xFF00u >> n); }

} // namespace

int read_utf8_char(conv_state *st, const unsigned char *inbuf, uint64_t inbytesleft, uint32_t *inc)
{
    ICV_ASSERT(st != NULL && inbuf != NULL && inbytesleft != 0);
    const unsigned char lead = inbuf[0];
    if (lead < ASCII_LIMIT) {
        *inc = lead;
        return 1;
    }
    const sequence_shape shape = shape_of(lead);
    if (shape.length == 0) {
        st->_errno = EILSEQ;
        return 1;
    }
    uint32_t v = lead_payload(lead, shape.length);
    for (int i = 1; i < shape.length; ++i) {
        if (static_cast<uint64_t>(i) == inbytesleft) {
            st->_errno = EINVAL;
            return 0;
        }
        const unsigned char b = inbuf[i];
        const unsigned char first = i == 1 ? shape.second_first : CONTINUATION_FIRST;
        const unsigned char last = i == 1 ? shape.second_last : CONTINUATION_LAST;
        if (b < first || b > last) {
            st->_errno = EILSEQ;
            return i;
        }
        v = v << CONTINUATION_BITS | (b & CONTINUATION_PAYLOAD);
    }
    if (v == BYTE_ORDER_MARK)
        *inc = NO_CHAR;
    else if (is_refused_value(v))
        st->_errno = EILSEQ;
    else
        *inc = v;
    return shape.length;
}

// The shortest form; only scalar values reach it, since ucs4_to_utf8_inc
// yields no other inc.
int output_utf8_char(conv_state *st, uint32_t c, unsigned char *out, uint64_t left)
{
    ICV_ASSERT(is_scalar_value(c));
    const int n = utf8_length(c);
    if (left < static_cast<uint64_t>(n)) {
        st->_errno = E2BIG;
        return 0;
    }
    if (n == 1) {
        out[0] = static_cast<unsigned char>(c);
        return 1;
    }
    for (int i = n - 1; i > 0; --i) {
        out[i] = static_cast<unsigned char>(CONTINUATION_FIRST | (c & CONTINUATION_PAYLOAD));
        c >>= CONTINUATION_BITS;
    }
    out[0] = static_cast<unsigned char>(lead_marker(n) | c);
    return n;
}

int utf8_inc_to_ucs4(uint32_t *ucs4, uint64_t *ucs4_len, uint32_t inc)
{
    if (inc == NO_CHAR)
        return -1;
    ucs4[0] = inc;
    *ucs4_len = 4;
    return 4;
}

// Reads exactly one UCS-4 value; the length is not consulted.  Surrogates
// and values above U+10FFFF have no UTF-8 form.
int ucs4_to_utf8_inc(uint32_t *incs, const uint32_t *ucs4, uint64_t)
{
    if (!is_scalar_value(ucs4[0]))
        return 0;
    incs[0] = ucs4[0];
    return 4;
}

extern "C" ICV_EXPORT const encoding_desc utf8_desc = {
    GENERIC_UCS4_NON_ID_CHARS, sizeof GENERIC_UCS4_NON_ID_CHARS,
    GENERIC_NON_ID_UCS4_REPLACE_PREFIX, sizeof GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX, sizeof GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
    ascii_hex_to_int,
    nullptr, // init_udata: UTF-8 has no state
    nullptr, // save_udata
    nullptr, // restore_udata
    read_utf8_char,
    nullptr, // read_wchar
    output_utf8_char,
    nullptr, // output_wchar
    nullptr, // reset_shift_state: UTF-8 has no shift state
    utf8_inc_to_ucs4,
    ucs4_to_utf8_inc,
};
