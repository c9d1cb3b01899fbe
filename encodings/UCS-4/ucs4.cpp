// SPDX-License-Identifier: MIT
// The UCS-4LE encoding: every character is one 32-bit value in four bytes,
// least significant byte first.  An inc is the UCS-4 value itself.
#include <errno.h>
#include <stdlib.h>

#include "encoding_common.h"
#include "ucs4.h"
#include "ucs_common.h"

namespace {

// The udata's state word: three 4-bit fields from the least significant bit.
constexpr uint32_t ENDIAN_SET_SHIFT = 0;
constexpr uint32_t LITTLE_ENDIAN_SHIFT = 4;
constexpr uint32_t BOM_DONE_SHIFT = 8;
constexpr uint32_t FIELD_MASK = 0xF;
constexpr uint32_t ALL_FIELDS = 0xFFF;

// Once the byte order is settled the low 12 bits hold 0x111, so each field extracts as 1; a zero
// ENDIAN_SET field means it is still open.
constexpr uint32_t field(uint32_t word, uint32_t shift) { return (word >> shift) & FIELD_MASK; }

uint32_t *state_word(void *udata) { return static_cast<uint32_t *>(udata); }

} // namespace

// Settles the byte order: little-endian, no byte-order mark to write.
static void assign_endianness(uint32_t *word)
{
    *word |= (1u << ENDIAN_SET_SHIFT) | (1u << LITTLE_ENDIAN_SHIFT) | (1u << BOM_DONE_SHIFT);
}

// A byte-order mark in the input never changes the byte order.
static void detect_endianness(uint32_t *, const unsigned char *) {}

static void set_endianness(uint32_t *word, const unsigned char *in)
{
    assign_endianness(word);
    detect_endianness(word, in);
}

void settle_ucs4_byte_order(void *udata)
{
    uint32_t *word = state_word(udata);
    if (field(*word, ENDIAN_SET_SHIFT) == 0)
        assign_endianness(word);
}

// Allocates the state block only when *udata is null, else reuses it. Either way the three fields
// are cleared, so the next read or write settles the byte order again. If allocation fails, *udata
// stays null.
int init_unicode_udata(void **udata)
{
    if (*udata == nullptr) {
        void *block = malloc(8);
        if (block == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        *udata = block;
        *state_word(block) = 0;
    }
    *state_word(*udata) &= ~ALL_FIELDS;
    return 1;
}

int read_ucs4_char(conv_state *st, const unsigned char *inbuf, uint64_t inbytesleft, uint32_t *inc)
{
    ICV_ASSERT(st != NULL && inbuf != NULL && inbytesleft != 0);
    // A truncated value consumes nothing and leaves the byte order unsettled.
    if (inbytesleft < 4) {
        st->_errno = EINVAL;
        return 0;
    }
    uint32_t *word = state_word(st->from_enc_udata);
    if (field(*word, ENDIAN_SET_SHIFT) == 0)
        set_endianness(word, inbuf);
    const uint32_t v =
        field(*word, LITTLE_ENDIAN_SHIFT)
            ? ucs4le_value(inbuf)
            : uint32_t(inbuf[3]) | uint32_t(inbuf[2]) << 8 | uint32_t(inbuf[1]) << 16 | uint32_t(inbuf[0]) << 24;
    // All three readings consume the four bytes. A mark anywhere in the input, not only at its
    // start, yields NO_CHAR; an illegal value such as 0xD800 leaves *inc unwritten.
    const ucs4_reading reading = read_ucs4_value(v);
    if (reading == ucs4_reading::byte_order_mark)
        *inc = NO_CHAR;
    else if (reading == ucs4_reading::illegal)
        st->_errno = EILSEQ;
    else if (st->_errno == 0)
        *inc = v;
    return 4;
}

int output_ucs4_char(conv_state *st, uint32_t c, unsigned char *out, uint64_t left)
{
    uint32_t *word = state_word(st->to_enc_udata);
    if (field(*word, ENDIAN_SET_SHIFT) == 0)
        assign_endianness(word);
    // The byte order is settled by now, so even a call that fails here leaves it settled, with no
    // byte written.
    if (left < 4) {
        st->_errno = E2BIG;
        return 0;
    }
    // In little-endian order byte i takes the bits from 8 * i up: 0x1F600 is stored as 00 F6 01
    // 00.
    const bool little = field(*word, LITTLE_ENDIAN_SHIFT) != 0;
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<unsigned char>(c >> (8 * (little ? i : 3 - i)));
    return 4;
}

int dummy_inc_to_ucs4(uint32_t *ucs4, uint64_t *ucs4_len, uint32_t inc)
{
    // read_ucs4_char gives NO_CHAR for a byte-order mark; there is no value to copy, so both
    // outputs stay untouched.
    if (inc == NO_CHAR)
        return -1;
    ucs4[0] = inc;
    *ucs4_len = 4;
    return 4;
}

int dummy_ucs4_to_inc(uint32_t *incs, const uint32_t *ucs4, uint64_t ucs4_len)
{
    // The length counts bytes, so this admits exactly one value, copied with no range check.
    ICV_ASSERT(ucs4_len == sizeof(unsigned));
    incs[0] = ucs4[0];
    return 4;
}

extern "C" ICV_EXPORT const encoding_desc ucs4le_desc = ucs4le_slots;
