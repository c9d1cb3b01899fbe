// SPDX-License-Identifier: MIT
// The conversion state between two calls, packed into 64 bits.  Between
// calls a state holds: each encoding's udata (ISO-2022-KR: the reader's
// G-set and shift, or the writer's shift and designation; UCS-4: its byte
// order fields; UTF-8: nothing), up to five values held for the hex-string
// look-ahead, and the reader's record of the designation and shift bytes
// read without a character.  Field by field,
// from the least significant bit:
//
//   0..11   source udata        12..23  target udata
//   24..26  held candidate values  27..29  where they start in it
//   30      "IL--" (else "NI--")   31..37  its digit
//   41      record: designation    42  record: a shift byte   43  SO
//   48..55  pair index          56..63  FORMAT_TAG
#include <errno.h>
#include <string.h>

#include "core_state.h"
#include "iso2022kr.h"

namespace icv_core_detail {

namespace {

constexpr uint64_t FORMAT_TAG = 0xC1;
constexpr unsigned FROM_SHIFT = 0, TO_SHIFT = 12, UDATA_BITS = 12;
constexpr unsigned CANDIDATE_LEN_SHIFT = 24, CANDIDATE_AT_SHIFT = 27, CANDIDATE_KIND_SHIFT = 30,
                   CANDIDATE_DIGIT_SHIFT = 31;
constexpr unsigned RECORD_DESIGNATION_BIT = 41, RECORD_SHIFT_BIT = 42, RECORD_SO_BIT = 43;
constexpr unsigned PAIR_SHIFT = 48, TAG_SHIFT = 56;
constexpr uint64_t ASCII_MASK = 0x7F, LEN_MASK = 0x7, BYTE_MASK = 0xFF;
constexpr uint64_t UDATA_MASK = (uint64_t{1} << UDATA_BITS) - 1;
constexpr uint64_t USED_BITS = (uint64_t{1} << (RECORD_SO_BIT + 1)) - 1;

constexpr unsigned char DESIGNATION[] = {0x1B, 0x24, 0x29, 0x43};
constexpr unsigned char SO = 0x0E, SI = 0x0F;

// UCS-4: three 4-bit fields of the first word of its udata.
constexpr uint32_t UCS4_FIELDS = 0xFFF;

uint64_t bit(unsigned n) { return uint64_t{1} << n; }

// ---- udata ----------------------------------------------------------------

uint64_t pack_udata(encoding_kind kind, const void *udata, bool reader)
{
    switch (kind) {
    case encoding_kind::ucs4: {
        uint32_t word;
        memcpy(&word, udata, sizeof word);
        return word & UCS4_FIELDS;
    }
    case encoding_kind::iso2022kr: {
        const iso2022kr_states &s = static_cast<const iso2022kr_udata *>(udata)->curr_states;
        if (reader)
            return s._gstate | s._recover_gstate << 4 | s._shift << 8;
        return s._shift | uint64_t{s._designated} << 4;
    }
    case encoding_kind::utf8:
        return 0;
    }
    return 0;
}

// Whether v is what pack_udata gives for some state between two calls.
bool valid_udata(encoding_kind kind, bool reader, uint64_t v)
{
    switch (kind) {
    case encoding_kind::ucs4:
        return (v & ~uint64_t{0x111}) == 0; // each field is 0 or 1
    case encoding_kind::iso2022kr: {
        const uint64_t low = v & 0xF, mid = v >> 4 & 0xF, high = v >> 8;
        if (reader) // G-set and the one to go back to settled on G0 or G2, shift 0 or 1
            return (low == G0 || low == G2) && (mid == G0 || mid == G2) && high <= 1;
        return low <= 1 && mid <= 1 && high == 0; // shift, designated
    }
    case encoding_kind::utf8:
        return v == 0;
    }
    return false;
}

void unpack_udata(encoding_kind kind, void *udata, bool reader, uint64_t v)
{
    switch (kind) {
    case encoding_kind::ucs4: {
        uint32_t word;
        memcpy(&word, udata, sizeof word);
        word = (word & ~UCS4_FIELDS) | static_cast<uint32_t>(v);
        memcpy(udata, &word, sizeof word);
        return;
    }
    case encoding_kind::iso2022kr: {
        iso2022kr_udata *u = static_cast<iso2022kr_udata *>(udata);
        iso2022kr_states s = u->curr_states;
        if (reader) {
            s._gstate = static_cast<uint32_t>(v & 0xF);
            s._recover_gstate = static_cast<uint32_t>(v >> 4 & 0xF);
            s._shift = static_cast<uint32_t>(v >> 8);
        } else {
            s._shift = static_cast<uint32_t>(v & 0xF);
            s._designated = static_cast<uint32_t>(v >> 4);
        }
        u->curr_states = u->saved_states = s;
        return;
    }
    case encoding_kind::utf8:
        return;
    }
}

// ---- candidate ---------------------------------------------------------------

// The values held for the hex-string look-ahead are a stretch of one
// candidate, "NI--" or "IL--" and a digit: all of it so far, or what is
// left of it after its first values were written out as text.
constexpr size_t CANDIDATE_MAX = 5, DIGIT_AT = 4;
constexpr uint32_t PREFIXES[2][DIGIT_AT] = {{'N', 'I', '-', '-'}, {'I', 'L', '-', '-'}};

bool is_hex_digit(uint32_t v) { return (v >= '0' && v <= '9') || (v >= 'A' && v <= 'F') || (v >= 'a' && v <= 'f'); }

// Whether values[0, len) stand at [at, at + len) of the candidate of
// `kind`; the digit, if among them, goes to *digit.
bool stretch_of(const uint32_t *values, size_t len, size_t kind, size_t at, uint32_t *digit)
{
    if (at + len > CANDIDATE_MAX)
        return false;
    for (size_t i = 0; i < len; ++i) {
        const size_t n = at + i;
        if (n < DIGIT_AT ? values[i] != PREFIXES[kind][n] : !is_hex_digit(values[i]))
            return false;
        if (n == DIGIT_AT)
            *digit = values[i];
    }
    return true;
}

bool pack_candidate(const conv_state *st, uint64_t &packed)
{
    const size_t len = st->restore_buf_len;
    if (len == 0)
        return true;
    for (size_t kind = 0; kind < 2; ++kind)
        for (size_t at = 0; at < CANDIDATE_MAX; ++at) {
            uint32_t digit = 0;
            if (stretch_of(st->restore_buf, len, kind, at, &digit)) {
                packed |= uint64_t{len} << CANDIDATE_LEN_SHIFT | uint64_t{at} << CANDIDATE_AT_SHIFT |
                          uint64_t{kind} << CANDIDATE_KIND_SHIFT | uint64_t{digit} << CANDIDATE_DIGIT_SHIFT;
                return true;
            }
        }
    return false;
}

// The fields of a packed candidate.
struct candidate {
    size_t len, at, kind;
    uint32_t digit;
};
candidate candidate_of(uint64_t packed)
{
    return {packed >> CANDIDATE_LEN_SHIFT & LEN_MASK, packed >> CANDIDATE_AT_SHIFT & LEN_MASK,
            packed >> CANDIDATE_KIND_SHIFT & 1, static_cast<uint32_t>(packed >> CANDIDATE_DIGIT_SHIFT & ASCII_MASK)};
}

// Whether a packed candidate is one that pack_candidate makes.
bool valid_candidate(uint64_t packed)
{
    const auto [len, at, kind, digit] = candidate_of(packed);
    const bool with_digit = len > 0 && at + len > DIGIT_AT;
    return at + len <= CANDIDATE_MAX && (len != 0 || (at == 0 && kind == 0)) &&
           (with_digit ? is_hex_digit(digit) : digit == 0);
}

// A candidate that valid_candidate accepts.
void unpack_candidate(conv_state *st, uint64_t packed)
{
    const auto [len, at, kind, digit] = candidate_of(packed);
    for (size_t i = 0; i < len; ++i)
        st->restore_buf[i] = at + i < DIGIT_AT ? PREFIXES[kind][at + i] : digit;
    st->restore_buf_len = len;
}

// ---- the reader's record -----------------------------------------------------

// What the next read takes from the record is whether it begins with the
// designation and whether it holds a shift byte; the bytes of the
// character read last are replaced by those of the next one, and the shift
// byte is written anew from the reader's state.
void pack_record(const conv_state *st, uint64_t &packed)
{
    const size_t len = st->raw_bytes_len;
    if (len == 0)
        return;
    if (len >= sizeof DESIGNATION && memcmp(st->raw_bytes, DESIGNATION, sizeof DESIGNATION) == 0)
        packed |= bit(RECORD_DESIGNATION_BIT);
    const void *so = memchr(st->raw_bytes, SO, len), *si = memchr(st->raw_bytes, SI, len);
    if (so != nullptr || si != nullptr)
        packed |= bit(RECORD_SHIFT_BIT) | (so != nullptr ? bit(RECORD_SO_BIT) : 0);
}

void unpack_record(conv_state *st, uint64_t packed)
{
    size_t len = 0;
    if (packed & bit(RECORD_DESIGNATION_BIT)) {
        memcpy(st->raw_bytes, DESIGNATION, sizeof DESIGNATION);
        len = sizeof DESIGNATION;
    }
    if (packed & bit(RECORD_SHIFT_BIT))
        st->raw_bytes[len++] = (packed & bit(RECORD_SO_BIT)) ? SO : SI;
    st->raw_bytes_len = len;
}

} // namespace

} // namespace icv_core_detail

using namespace icv_core_detail;

extern "C" int icv_core_save_state(const icv_core *c, uint64_t *state)
{
    const conv_state *st = state_of(c);
    const pair_entry &p = pair_of(c);
    uint64_t packed = pack_udata(p.from_kind, st->from_enc_udata, true) << FROM_SHIFT |
                      pack_udata(p.to_kind, st->to_enc_udata, false) << TO_SHIFT;
    pack_record(st, packed);
    if (st->comp_buf_len != 0 || !pack_candidate(st, packed)) {
        errno = ENOTSUP;
        return -1;
    }
    packed |= static_cast<uint64_t>(&p - PAIRS) << PAIR_SHIFT | FORMAT_TAG << TAG_SHIFT;
    *state = packed;
    return 0;
}

extern "C" int icv_core_restore_state(icv_core *c, uint64_t state)
{
    conv_state *st = state_of(c);
    const pair_entry &p = pair_of(c);
    const uint64_t from = state >> FROM_SHIFT & UDATA_MASK, to = state >> TO_SHIFT & UDATA_MASK;
    const bool ours = (state >> TAG_SHIFT) == FORMAT_TAG &&
                      (state >> PAIR_SHIFT & BYTE_MASK) == static_cast<uint64_t>(&p - PAIRS) &&
                      (state & ~(USED_BITS | BYTE_MASK << PAIR_SHIFT | BYTE_MASK << TAG_SHIFT)) == 0;
    // Checked whole before anything changes.
    if (!ours || !valid_udata(p.from_kind, true, from) || !valid_udata(p.to_kind, false, to) ||
        !valid_candidate(state)) {
        errno = EINVAL;
        return -1;
    }
    unpack_udata(p.from_kind, st->from_enc_udata, true, from);
    unpack_udata(p.to_kind, st->to_enc_udata, false, to);
    unpack_candidate(st, state);
    unpack_record(st, state);
    st->comp_buf_len = 0;
    st->_errno = 0;
    return 0;
}
