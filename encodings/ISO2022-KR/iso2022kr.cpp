// SPDX-License-Identifier: MIT
// The ISO-2022-KR encoding (RFC 1557): ASCII as it is, KS X 1001 characters
// as byte pairs in 0x21..0x7E between SO and SI, announced once by the
// designation ESC $ ) C.  An inc is an ASCII value (0x00..0x7F) or a
// KS X 1001 code in its 7-bit form (first byte << 8 | second byte).
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "encoding_common.h"
#include "ucs_common.h"

#include "iso2022kr.h"
#include "ksx1001.h"

namespace {

constexpr unsigned char ESC = 0x1B;
constexpr unsigned char SO = 0x0E;
constexpr unsigned char SI = 0x0F;
constexpr const unsigned char (&DESIGNATION)[4] = ISO2022KR_DESIGNATION;
constexpr size_t DESIGNATION_LEN = sizeof DESIGNATION;

// Longest raw-byte record the reader keeps: designation, shift byte, pair.
constexpr size_t MAX_RAW_RECORD = DESIGNATION_LEN + 3;
static_assert(MAX_RAW_RECORD <= RAW_BYTES_MAX, "raw-byte record fits conv_state");

constexpr bool is_ascii_byte(unsigned char b) { return b < 0x80; }

} // namespace

static iso2022kr_udata *as_udata(void *udata) { return static_cast<iso2022kr_udata *>(udata); }

int init_iso2022kr_udata(void **udata)
{
    if (*udata == nullptr) {
        void *block = malloc(sizeof(iso2022kr_udata));
        if (block == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        *udata = block;
    }
    iso2022kr_states &cur = as_udata(*udata)->curr_states;
    cur._gstate = G0;
    cur._recover_gstate = G0;
    cur._shift = 0;
    cur._designated = 0;
    return 1;
}

void save_iso2022kr_udata(void *udata) { as_udata(udata)->saved_states = as_udata(udata)->curr_states; }

void restore_iso2022kr_udata(void *udata) { as_udata(udata)->curr_states = as_udata(udata)->saved_states; }

// ---- Writer ----------------------------------------------------------------

static int too_small(conv_state *st)
{
    st->_errno = E2BIG;
    return 0;
}

// An ASCII byte, preceded by SI when SO is in effect.
static int write_single_byte(conv_state *st, iso2022kr_states &cur, uint32_t inc, unsigned char *out, uint64_t left)
{
    const bool shift_in = cur._shift != 0;
    const uint64_t len = shift_in ? 2 : 1;
    if (len > left)
        return too_small(st);
    if (shift_in) {
        *out++ = SI;
        cur._shift = 0;
    }
    *out = static_cast<unsigned char>(inc);
    return static_cast<int>(len);
}

// A KS X 1001 pair, preceded by the designation the first time and by SO
// when SI is in effect.
static int write_ksx1001(conv_state *st, iso2022kr_states &cur, uint32_t inc, unsigned char *out, uint64_t left)
{
    const bool designate = cur._designated == 0;
    const bool shift_out = cur._shift != 1;
    const uint64_t len = (designate ? DESIGNATION_LEN : 0) + (shift_out ? 1 : 0) + 2;
    if (len > left)
        return too_small(st);
    if (designate) {
        memcpy(out, DESIGNATION, DESIGNATION_LEN);
        out += DESIGNATION_LEN;
        cur._designated = 1;
    }
    if (shift_out) {
        *out++ = SO;
        cur._shift = 1;
    }
    out[0] = static_cast<unsigned char>(inc >> 8);
    out[1] = static_cast<unsigned char>(inc);
    return static_cast<int>(len);
}

// Writes one character completely or, when it does not fit, nothing at all;
// the udata changes only when the bytes are written.
int output_iso2022kr_char(conv_state *st, uint32_t inc, unsigned char *out, uint64_t left)
{
    iso2022kr_states &cur = as_udata(st->to_enc_udata)->curr_states;
    if ((inc & 0xFF00) == 0)
        return write_single_byte(st, cur, inc, out, left);
    return write_ksx1001(st, cur, inc, out, left);
}

// Returns the output to ASCII at the end of a stream.
int reset_iso2022kr_shift_state(conv_state *st, unsigned char *out, uint64_t left)
{
    iso2022kr_udata *ust = as_udata(st->to_enc_udata);
    ICV_ASSERT(ust);
    if (st->_errno != 0 || ust->curr_states._shift == 0)
        return 0;
    if (left == 0) {
        st->_errno = E2BIG;
        return 0;
    }
    out[0] = SI;
    ust->curr_states._shift = 0;
    return 1;
}

// ---- Reader ----------------------------------------------------------------

namespace {

// What one call of the reader has seen so far.
struct read_context {
    const unsigned char *pos; // next unread byte
    uint64_t left;            // bytes left from pos
    unsigned char collected[2];
    int collected_len;
    bool designation_read;
    bool shift_read;
    const unsigned char *esc;   // the ESC read in this call, if any
    const unsigned char *start; // first byte of the character or illegal sequence

    void consume(uint64_t n)
    {
        pos += n;
        left -= n;
    }
    void collect() { collected[collected_len++] = *pos; }
};

// How a step on one byte ends.
enum read_step {
    STEP_GO_ON,      // byte consumed, read on
    STEP_STOP,       // a character is complete; the byte stays unread
    STEP_ILLEGAL,    // the byte ends an illegal sequence
    STEP_INCOMPLETE, // the input ends inside a designation
};

} // namespace

// Remembers the settled state to fall back to after an error.
static void _save_recover_states(iso2022kr_udata *ust)
{
    ICV_ASSERT(ust->curr_states._gstate == G0 || ust->curr_states._gstate == G2);
    ust->curr_states._recover_gstate = ust->curr_states._gstate;
}

// The collected bytes as an inc, first byte most significant.
static uint32_t mb_to_inc(const unsigned char *mb, int len)
{
    ICV_ASSERT(len <= 4);
    uint32_t inc = 0;
    for (int i = 0; i < len; ++i)
        inc = inc << 8 | mb[i];
    return inc;
}

// Between characters while SI is in effect.
static read_step read_in_g0(read_context &ctx, iso2022kr_udata *ust)
{
    if (ctx.collected_len > 0)
        return STEP_STOP;
    const unsigned char b = *ctx.pos;
    if (b == ESC) {
        ust->curr_states._gstate = ESC_SEEN;
        ctx.esc = ctx.pos;
    } else if (b == SO) {
        ust->curr_states._gstate = G2;
        ust->curr_states._shift = 1;
        _save_recover_states(ust);
        ctx.shift_read = true;
    } else if (b == SI) {
        _save_recover_states(ust);
        ctx.shift_read = true;
    } else if (!is_ascii_byte(b)) {
        ctx.start = ctx.pos;
        return STEP_ILLEGAL;
    } else {
        ctx.collect();
        ctx.start = ctx.pos;
        _save_recover_states(ust);
    }
    ctx.consume(1);
    return STEP_GO_ON;
}

// The byte after ESC: only the rest of ESC $ ) C is legal.
static read_step read_in_esc_seen(read_context &ctx, iso2022kr_udata *ust)
{
    const unsigned char *rest = DESIGNATION + 1;
    const uint64_t rest_len = DESIGNATION_LEN - 1;
    if (ctx.left >= rest_len && memcmp(ctx.pos, rest, rest_len) == 0) {
        ctx.consume(rest_len);
        ust->curr_states._gstate = G0;
        _save_recover_states(ust);
        ctx.designation_read = true;
        return STEP_GO_ON;
    }
    if (ctx.left < rest_len && memcmp(ctx.pos, rest, ctx.left) == 0)
        return STEP_INCOMPLETE;
    ctx.start = ctx.esc;
    return STEP_ILLEGAL;
}

// Between characters while SO is in effect: only pairs, SI, SO and ESC.
static read_step read_in_g2(read_context &ctx, iso2022kr_udata *ust)
{
    if (ctx.collected_len > 0)
        return STEP_STOP;
    const unsigned char b = *ctx.pos;
    if (b == SI) {
        ust->curr_states._gstate = G0;
        ust->curr_states._shift = 0;
        _save_recover_states(ust);
        ctx.shift_read = true;
    } else if (b == SO) {
        ust->curr_states._shift = 1;
        _save_recover_states(ust);
        ctx.shift_read = true;
    } else if (b == ESC) {
        ust->curr_states._gstate = ESC_SEEN;
        ctx.esc = ctx.pos;
    } else if (is_ksx1001_byte(b)) {
        ctx.collect();
        ctx.start = ctx.pos;
        ust->curr_states._gstate = G2_LEAD;
    } else {
        ctx.start = ctx.pos;
        return STEP_ILLEGAL;
    }
    ctx.consume(1);
    return STEP_GO_ON;
}

// The second byte of a KS X 1001 pair; the start stays at the first byte, so
// an illegal second byte makes both bytes the illegal sequence.
static read_step read_in_g2_lead(read_context &ctx, iso2022kr_udata *ust)
{
    if (!is_ksx1001_byte(*ctx.pos))
        return STEP_ILLEGAL;
    ctx.collect();
    ust->curr_states._gstate = G2;
    _save_recover_states(ust);
    ctx.consume(1);
    return STEP_GO_ON;
}

static read_step read_step_on_byte(read_context &ctx, iso2022kr_udata *ust)
{
    switch (ust->curr_states._gstate) {
    case ESC_SEEN:
        return read_in_esc_seen(ctx, ust);
    case G2:
        return read_in_g2(ctx, ust);
    case G2_LEAD:
        return read_in_g2_lead(ctx, ust);
    default:
        return read_in_g0(ctx, ust);
    }
}

static bool record_begins_with_designation(const conv_state *st)
{
    return st->raw_bytes_len >= DESIGNATION_LEN && memcmp(st->raw_bytes, DESIGNATION, DESIGNATION_LEN) == 0;
}

static bool record_holds_shift_byte(const conv_state *st)
{
    return st->raw_bytes_len != 0 && (memchr(st->raw_bytes, SO, st->raw_bytes_len) != nullptr ||
                                      memchr(st->raw_bytes, SI, st->raw_bytes_len) != nullptr);
}

// Keeps the bytes of what was read for a hex replacement string, together
// with the designation and the shift state they were read under; both carry
// over from a call that read no character.
static void record_raw_bytes(conv_state *st, const read_context &ctx, const iso2022kr_udata *ust)
{
    const bool with_designation = ctx.designation_read || record_begins_with_designation(st);
    const bool with_shift = ctx.shift_read || record_holds_shift_byte(st);
    unsigned char record[MAX_RAW_RECORD];
    size_t len = 0;
    if (with_designation) {
        memcpy(record, DESIGNATION, DESIGNATION_LEN);
        len = DESIGNATION_LEN;
    }
    if (with_shift)
        record[len++] = ust->curr_states._shift == 1 ? SO : SI;
    if (ctx.start != nullptr) {
        const size_t char_len = static_cast<size_t>(ctx.pos - ctx.start);
        memcpy(record + len, ctx.start, char_len);
        len += char_len;
    }
    memcpy(st->raw_bytes, record, len);
    st->raw_bytes_len = len;
}

// Reads one character, consuming the designation and shift bytes in front
// of it.
int read_iso2022kr_char(conv_state *st, const unsigned char *inbuf, uint64_t inbytesleft, uint32_t *inc)
{
    ICV_ASSERT(st != NULL && inbuf != NULL && inbytesleft != 0 && st->_errno == 0);
    iso2022kr_udata *ust = as_udata(st->from_enc_udata);
    read_context ctx{inbuf, inbytesleft, {0, 0}, 0, false, false, nullptr, nullptr};

    read_step step = STEP_GO_ON;
    while (step == STEP_GO_ON && ctx.left > 0)
        step = read_step_on_byte(ctx, ust);

    const uint32_t gstate = ust->curr_states._gstate;
    if (step == STEP_INCOMPLETE || (step == STEP_GO_ON && (gstate == ESC_SEEN || gstate == G2_LEAD))) {
        st->_errno = EINVAL;
        ust->curr_states._gstate = ust->curr_states._recover_gstate;
        return 0;
    }
    if (step == STEP_ILLEGAL) {
        st->_errno = EILSEQ;
        ust->curr_states._gstate = ust->curr_states._recover_gstate;
        ctx.consume(1);
    }
    if ((st->conv_flags & CONV_HEX_BITS) != 0)
        record_raw_bytes(st, ctx, ust);
    if (step != STEP_ILLEGAL)
        *inc = ctx.collected_len > 0 ? mb_to_inc(ctx.collected, ctx.collected_len) : NO_CHAR;
    return static_cast<int>(ctx.pos - inbuf);
}

extern "C" ICV_EXPORT const encoding_desc iso2022kr_desc = iso2022kr_slots;
