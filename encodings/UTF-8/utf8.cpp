// SPDX-License-Identifier: MIT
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

constexpr uint32_t TWO_BYTE_LIMIT = 0x800;
constexpr uint32_t THREE_BYTE_LIMIT = 0x10000;
constexpr uint32_t UNICODE_LAST = 0x10FFFF;
constexpr uint32_t SURROGATE_FIRST = 0xD800;
constexpr uint32_t SURROGATE_LAST = 0xDFFF;

bool is_scalar_value(uint32_t c) { return c <= UNICODE_LAST && !(c >= SURROGATE_FIRST && c <= SURROGATE_LAST); }

int utf8_length(uint32_t c)
{
    if (c < UTF8_ASCII_LIMIT)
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
    if (lead < UTF8_ASCII_LIMIT) {
        *inc = lead;
        return 1;
    }
    const utf8_shape shape = utf8_shape_of(lead);
    if (shape.length == 0) {
        st->_errno = EILSEQ;
        return 1;
    }
    uint32_t v = utf8_lead_payload(lead, shape.length);
    for (int i = 1; i < shape.length; ++i) {
        if (static_cast<uint64_t>(i) == inbytesleft) {
            st->_errno = EINVAL;
            return 0;
        }
        if (!utf8_fits(shape, i, inbuf[i])) {
            st->_errno = EILSEQ;
            return i;
        }
        v = utf8_add_continuation(v, inbuf[i]);
    }
    switch (read_utf8_value(v)) {
    case utf8_reading::byte_order_mark:
        *inc = NO_CHAR;
        break;
    case utf8_reading::illegal:
        st->_errno = EILSEQ;
        break;
    case utf8_reading::character:
        *inc = v;
        break;
    }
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
        out[i] = static_cast<unsigned char>(UTF8_CONTINUATION_FIRST | (c & UTF8_CONTINUATION_PAYLOAD));
        c >>= UTF8_CONTINUATION_BITS;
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

extern "C" ICV_EXPORT const encoding_desc utf8_desc = utf8_slots;
