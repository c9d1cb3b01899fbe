// SPDX-License-Identifier: MIT
// The conversion loop, written once over how it reaches the encodings'
// slots.  engine<E>::convert is _generic_iconv when E reads the slots from
// the state's descriptors (generic_iconv.cpp), and the same loop with the
// calls bound at compile time when a composition names its two encodings.
//
// E, the slot access, is stated by the concept slot_access below.
//
// Each source character is read into the source inc, carried to UCS-4, to
// target incs, written and committed as a unit, so a call that stops early
// leaves input and output at a character boundary.
#ifndef ENGINE_LOOP_H
#define ENGINE_LOOP_H

#include <errno.h>
#include <string.h>

#include <concepts>

#include "generic_iconv.h"
#include <icvhost/translit_abi.h>

namespace generic_engine {

constexpr size_t FAILED = static_cast<size_t>(-1);
constexpr uint32_t COMP_MARKER_MIN = 0xFFFF0000u;
constexpr size_t HEX_PREFIX_VALUES = 4;
constexpr size_t HEX_DIGITS = 2;
constexpr size_t HEX_GROUP_VALUES = HEX_PREFIX_VALUES + HEX_DIGITS; // also a candidate's length
constexpr uint32_t INC_BYTES = sizeof(uint32_t);

static_assert(HEX_GROUP_VALUES == RESTORE_BUF_MAX);

// The largest replacement of one character: a hex replacement string over a
// full raw-byte record.  Transliterations and non_id_chars are shorter.
constexpr size_t TARGET_VALUES = RAW_BYTES_MAX * HEX_GROUP_VALUES;
constexpr size_t UCS4_VALUES = TRANSLIT_BUF_VALUES;
static_assert(TRANSLIT_BUF_VALUES <= TARGET_VALUES);

// One source character in flight: what the reader consumed, its UCS-4
// value(s) and the target incs that will be written for it.
struct in_flight {
    uint32_t inc = NO_CHAR;
    uint64_t consumed = 0;
    uint32_t ucs4[UCS4_VALUES];
    uint64_t ucs4_len = 0; // bytes
    uint32_t out[TARGET_VALUES];
    uint64_t out_len = 0; // bytes
};

// The positions of one call, kept in locals and handed back to the caller
// when the call ends, and the raw-byte record as it stood at the source's
// last snapshot: a reader records what it reads, so the record goes back
// together with the source state when a read is not committed.
struct cursor {
    const unsigned char *in;
    size_t inleft;
    char *out;
    size_t outleft;
    uint64_t raw_bytes_len = 0;
    uint8_t raw_bytes[RAW_BYTES_MAX];
};

// How the loop reaches the encodings' slots: the two descriptors (data
// slots, cold paths), whether source and target are one encoding, the
// reader and writer (read_char or read_wchar, output_char or output_wchar),
// the udata snapshots, the inc mappings, hex digits, the target's shift
// reset (0 when it has none), and convert_run, which may convert a run of
// characters that meet no event (each reads as one character, maps directly
// and is written with the shifts it needs; bound_slots.h) before the loop
// converts the next one the ordinary way.  convert_run is called only when
// no hex look-ahead, composition or inc_to_inc is in play.  Optional:
// count_non_identical(st), called for each character converted
// non-identically, besides non_id_len's bytes.
// The formatter of this tree breaks requires-expressions apart.
// clang-format off
template <class E>
concept slot_access = requires(conv_state *st, const conv_state *cst, cursor &cur, const unsigned char *in,
                               unsigned char *out, uint64_t left, uint32_t v, uint32_t *incs, const uint32_t *ucs4,
                               uint64_t *len) {
    { E::from(cst) } -> std::same_as<const encoding_desc &>;
    { E::to(cst) } -> std::same_as<const encoding_desc &>;
    { E::same(cst) } -> std::same_as<bool>;
    { E::read(st, in, left, incs) } -> std::same_as<int>;
    { E::output(st, v, out, left) } -> std::same_as<int>;
    E::save_from(st);
    E::restore_from(st);
    E::save_to(st);
    E::restore_to(st);
    { E::inc_to_ucs4(st, incs, len, v) } -> std::same_as<int>;
    { E::ucs4_to_inc(st, incs, ucs4, left) } -> std::same_as<int>;
    { E::hex_to_int(cst, v) } -> std::same_as<int>;
    { E::reset_shift_state(st, out, left) } -> std::same_as<int>;
    E::convert_run(st, cur);
};
// clang-format on

enum class step { next, exit };

// How the look-ahead for hex strings ends: a byte restored, no string at
// the input position, or the call stops here (input used up inside a
// candidate, input cut inside a character, or the output full).
enum class lookahead { restored, no_string, stop };

enum class candidate { complete, ran_out, incomplete, mismatch };

enum { COMPOSE_NONE = -1, COMPOSE_PARTIAL = 0, COMPOSE_WHOLE = 1 };

// The first record whose sequence begins with buf decides.
inline int compose_match(const uint32_t *buf, uint64_t buf_len, const comp_record *inc, uint64_t comp_len,
                         const comp_record **match)
{
    ICV_ASSERT(buf_len && comp_len && inc);
    for (uint64_t i = 0; i < comp_len; ++i) {
        if (inc[i].seq_len < buf_len || memcmp(inc[i].seq, buf, buf_len * INC_BYTES) != 0)
            continue;
        *match = &inc[i];
        return inc[i].seq_len == buf_len ? COMPOSE_WHOLE : COMPOSE_PARTIAL;
    }
    return COMPOSE_NONE;
}

inline const comp_record *find_expansion(const conv_state *st, uint32_t marker)
{
    for (uint64_t i = 0; i < st->comp_table_len; ++i)
        if (st->comp_table[i].comp_inc == marker)
            return &st->comp_table[i];
    return nullptr;
}

inline bool expands(const conv_state *st, uint32_t inc)
{
    return inc >= COMP_MARKER_MIN && st->comp_table != nullptr && st->comp_mode == 1;
}

// Whether source characters are gathered for composition while reading.
inline bool gathers(const conv_state *st) { return st->comp_table != nullptr && st->comp_mode == 0; }

template <slot_access E> struct engine {
    // ---- the source's snapshot --------------------------------------------

    static void snapshot_source(conv_state *st, cursor &cur)
    {
        E::save_from(st);
        if (st->conv_flags & CONV_HEX_BITS) {
            cur.raw_bytes_len = st->raw_bytes_len;
            memcpy(cur.raw_bytes, st->raw_bytes, sizeof cur.raw_bytes);
        }
    }

    static void rollback_source(conv_state *st, const cursor &cur)
    {
        E::restore_from(st);
        if (st->conv_flags & CONV_HEX_BITS) {
            st->raw_bytes_len = cur.raw_bytes_len;
            memcpy(st->raw_bytes, cur.raw_bytes, sizeof cur.raw_bytes);
        }
    }

    // ---- writing ----------------------------------------------------------

    static bool put_inc(conv_state *st, uint32_t inc, char *&out, size_t &outleft)
    {
        const int n = E::output(st, inc, reinterpret_cast<unsigned char *>(out), outleft);
        if (n <= 0) {
            if (st->_errno == 0) // a write that fails must never commit its input
                st->_errno = E2BIG;
            return false;
        }
        out += n;
        outleft -= static_cast<size_t>(n);
        return true;
    }

    // A composed marker value, written as the target incs of its record.
    static bool put_expanded(conv_state *st, uint32_t marker, char *&out, size_t &outleft)
    {
        const comp_record *rec = find_expansion(st, marker);
        if (rec == nullptr)
            return true; // dropped
        for (uint64_t i = 0; i < rec->seq_len; ++i)
            if (!put_inc(st, rec->seq[i], out, outleft))
                return false;
        return true;
    }

    // Writes the target incs of one character as a unit: all of them, or
    // none of them with the output position and the target state rolled back.
    static bool write_incs(conv_state *st, const uint32_t *incs, uint64_t len, char *&out, size_t &outleft)
    {
        E::save_to(st);
        char *const rollback_out = out;
        const size_t rollback_left = outleft;
        for (uint64_t i = 0; i < len / INC_BYTES; ++i) {
            const bool ok =
                expands(st, incs[i]) ? put_expanded(st, incs[i], out, outleft) : put_inc(st, incs[i], out, outleft);
            if (!ok) {
                out = rollback_out;
                outleft = rollback_left;
                E::restore_to(st);
                return false;
            }
        }
        return true;
    }

    // Source incs held over from an earlier call, turned into target incs;
    // returns their length in bytes.
    static uint64_t incs_to_incs(conv_state *st, const uint32_t *incs, uint64_t count, uint32_t *out)
    {
        if (E::same(st)) {
            memcpy(out, incs, count * INC_BYTES);
            return count * INC_BYTES;
        }
        uint64_t total = 0;
        for (uint64_t i = 0; i < count; ++i) {
            uint32_t ucs4[UCS4_VALUES];
            uint64_t ucs4_len = 0;
            int ret_len = E::inc_to_ucs4(st, ucs4, &ucs4_len, incs[i]);
            ICV_ASSERT(ret_len > 0);
            ret_len = E::ucs4_to_inc(st, out + total / INC_BYTES, ucs4, ucs4_len);
            ICV_ASSERT(ret_len > 0);
            total += static_cast<uint64_t>(ret_len) & ~uint64_t{INC_BYTES - 1};
        }
        return total;
    }

    // Writes held source incs as ordinary characters.
    static bool write_held(conv_state *st, const uint32_t *incs, uint64_t count, char *&out, size_t &outleft)
    {
        uint32_t target[TARGET_VALUES];
        const uint64_t len = incs_to_incs(st, incs, count, target);
        return write_incs(st, target, len, out, outleft);
    }

    // ---- replacements -----------------------------------------------------

    // Spells out bytes as prefix + two upper-case hex digits per byte, in
    // target incs at out; returns their length in bytes.
    static uint64_t replace_with_hex_string(conv_state *st, const uint32_t *prefix, const uint8_t *bytes,
                                            uint64_t count, uint32_t *out)
    {
        uint32_t prefix_incs[HEX_PREFIX_VALUES];
        for (size_t i = 0; i < HEX_PREFIX_VALUES; ++i) {
            const int len = E::ucs4_to_inc(st, &prefix_incs[i], &prefix[i], INC_BYTES);
            ICV_ASSERT(len == sizeof(unsigned));
        }
        uint32_t *p = out;
        for (uint64_t i = 0; i < count; ++i) {
            memcpy(p, prefix_incs, sizeof prefix_incs);
            p += HEX_PREFIX_VALUES;
            const uint32_t digits[HEX_DIGITS] = {static_cast<unsigned char>(HEX_DIGIT_TEXT[bytes[i] >> 4]),
                                                 static_cast<unsigned char>(HEX_DIGIT_TEXT[bytes[i] & 0x0F])};
            for (const uint32_t &digit : digits) {
                const int len = E::ucs4_to_inc(st, p++, &digit, INC_BYTES);
                ICV_ASSERT(len == sizeof(unsigned));
            }
        }
        return static_cast<uint64_t>(p - out) * INC_BYTES;
    }

    // The bytes a hex string spells out: the reader's raw-byte record when
    // it kept one, else the character's bytes in the input.
    static void hex_replacement(conv_state *st, in_flight &c, const uint32_t *prefix, const unsigned char *in,
                                uint64_t seq_len)
    {
        if (st->raw_bytes_len != 0)
            c.out_len = replace_with_hex_string(st, prefix, st->raw_bytes, st->raw_bytes_len, c.out);
        else
            c.out_len = replace_with_hex_string(st, prefix, in, seq_len, c.out);
    }

    // The illegal-input chain; false when no policy applies.
    static bool illegal_policy(conv_state *st, in_flight &c, const unsigned char *in, uint64_t seq_len)
    {
        const uint32_t flags = st->conv_flags;
        if (flags & CONV_ILLEGAL_DROP) {
            c.out_len = 0;
        } else if (flags & CONV_ILLEGAL_SUBSTITUTE) {
            const encoding_desc &to = E::to(st);
            const uint64_t count = to.non_id_chars_len / INC_BYTES;
            ICV_ASSERT(count <= TARGET_VALUES);
            for (uint64_t i = 0; i < count; ++i) {
                c.out[i] = to.non_id_chars[i];
                E::ucs4_to_inc(st, &c.out[i], &to.non_id_chars[i], INC_BYTES);
            }
            c.out_len = count * INC_BYTES;
        } else if (flags & CONV_ILLEGAL_HEX) {
            hex_replacement(st, c, GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX, in, seq_len);
        } else {
            return false;
        }
        st->_errno = 0;
        return true;
    }

    // Asks the transliteration module; false when it declines.
    static bool transliterate(conv_state *st, in_flight &c)
    {
        uint32_t replacement[TRANSLIT_BUF_VALUES];
        uint64_t len = 0;
        if (st->translit_fn(replacement, &len, c.ucs4, c.ucs4_len) == 0)
            return false;
        if (len % INC_BYTES != 0 || len > sizeof replacement)
            return false;
        uint64_t pos = 0, left = len, incs = 0;
        while (left > 0) {
            const int ret = E::ucs4_to_inc(st, &c.out[incs], &replacement[pos / INC_BYTES], left);
            if (ret < static_cast<int>(INC_BYTES) || static_cast<uint64_t>(ret) > left)
                return false; // the target lacks a value of the replacement
            pos += static_cast<uint64_t>(ret) & ~uint64_t{INC_BYTES - 1};
            left -= static_cast<uint64_t>(ret);
            ++incs;
        }
        c.out_len = incs * INC_BYTES;
        return true;
    }

    // The non-identical chain; always yields a replacement.
    static void non_identical_policy(conv_state *st, in_flight &c, const unsigned char *in)
    {
        st->non_id_len += c.consumed;
        if constexpr (requires { E::count_non_identical(st); })
            E::count_non_identical(st);
        const uint32_t flags = st->conv_flags;
        if (flags & CONV_NON_ID_DROP) {
            c.out_len = 0;
            return;
        }
        if (flags & CONV_NON_ID_HEX) {
            hex_replacement(st, c, GENERIC_NON_ID_UCS4_REPLACE_PREFIX, in, c.consumed);
            return;
        }
        if ((flags & CONV_NON_ID_TRANSLIT) && st->translit_fn != nullptr && c.ucs4_len != 0 && transliterate(st, c))
            return;
        const encoding_desc &to = E::to(st);
        ICV_ASSERT(to.non_id_chars_len <= sizeof c.out);
        memcpy(c.out, to.non_id_chars, to.non_id_chars_len);
        c.out_len = to.non_id_chars_len;
    }

    // ---- restoring hex strings from the input -----------------------------

    // The prefix that a candidate starting with first can complete, or null.
    static const uint32_t *candidate_prefix(const conv_state *st, uint32_t first)
    {
        const encoding_desc &from = E::from(st);
        const uint32_t *prefix = nullptr;
        if ((st->conv_flags & CONV_NON_ID_UNHEX) && first == from.non_id_replace_prefix[0])
            prefix = from.non_id_replace_prefix;
        if ((st->conv_flags & CONV_ILLEGAL_UNHEX) && first == from.illegal_replace_prefix[0])
            prefix = from.illegal_replace_prefix;
        return prefix;
    }

    // Whether value may stand at position n of the candidate in restore_buf.
    static bool candidate_accepts(const conv_state *st, uint64_t n, uint32_t value)
    {
        const uint32_t *prefix = candidate_prefix(st, st->restore_buf[0]);
        if (prefix == nullptr)
            return false;
        return n < HEX_PREFIX_VALUES ? value == prefix[n] : E::hex_to_int(st, value) != -1;
    }

    static bool held_values_form_candidate(const conv_state *st)
    {
        for (uint64_t n = 0; n < st->restore_buf_len; ++n)
            if (!candidate_accepts(st, n, st->restore_buf[n]))
                return false;
        return true;
    }

    // Stores the byte that a complete candidate spells, straight into the
    // output: no target slot is involved.
    static void to_decimal(conv_state *st, cursor &cur)
    {
        const int i0 = E::hex_to_int(st, st->restore_buf[4]);
        const int i1 = E::hex_to_int(st, st->restore_buf[5]);
        ICV_ASSERT(i0 != -1 && i1 != -1);
        *cur.out++ = static_cast<char>(i0 * 16 + i1);
        --cur.outleft;
        st->hex_restored = 1;
    }

    // A reader's raw-byte record names the shift and designation bytes in
    // front of the character read, and carries those of a read that gave no
    // character into the next read.  A held value is written without its
    // record, so after it the record starts afresh, as after a committed
    // character: the next call then carries only what was read after it.
    static void forget_record(conv_state *st) { st->raw_bytes_len = 0; }

    // Drops the first held value after writing it as text, so that the
    // search goes on from the second one, as it would over the joined input.
    static bool release_first_held(conv_state *st, cursor &cur)
    {
        if (!write_held(st, st->restore_buf, 1, cur.out, cur.outleft))
            return false;
        memmove(st->restore_buf, st->restore_buf + 1, (st->restore_buf_len - 1) * INC_BYTES);
        --st->restore_buf_len;
        return true; // the raw-byte record is that of the bytes after the held values
    }

    // Extends the candidate held in restore_buf with characters read ahead
    // in the input; pos and left follow the accepted characters.  Neither
    // input cut inside a character nor bytes that carry no character (a
    // shift or designation sequence, which a reader gives alone where a
    // call's input ends after it) end a candidate.
    static candidate extend_candidate(conv_state *st, const unsigned char *&pos, size_t &left)
    {
        bool after_value = false;
        while (st->restore_buf_len < HEX_GROUP_VALUES) {
            if (after_value)
                forget_record(st);
            if (left == 0)
                return candidate::ran_out;
            const uint64_t n = st->restore_buf_len;
            const int consumed = E::read(st, pos, left, &st->restore_buf[n]);
            if (st->_errno == EINVAL && !st->via_iconvstr && n > 0)
                return candidate::incomplete;
            if (st->_errno != 0 || consumed <= 0)
                return candidate::mismatch;
            const bool no_char = st->restore_buf[n] == NO_CHAR;
            if (!(no_char && n > 0) && !candidate_accepts(st, n, st->restore_buf[n]))
                return candidate::mismatch;
            pos += consumed;
            left -= static_cast<size_t>(consumed);
            after_value = !no_char;
            if (!no_char)
                ++st->restore_buf_len;
        }
        return candidate::complete;
    }

    static lookahead restore_hex_string(conv_state *st, cursor &cur)
    {
        for (;;) {
            const unsigned char *pos = cur.in;
            size_t left = cur.inleft;
            const uint64_t held = st->restore_buf_len;
            const candidate found =
                held_values_form_candidate(st) ? extend_candidate(st, pos, left) : candidate::mismatch;
            if (found != candidate::mismatch) {
                cur.in = pos;
                cur.inleft = left;
            }
            switch (found) {
            case candidate::complete:
                to_decimal(st, cur);
                st->restore_buf_len = 0;
                st->raw_bytes_len = 0;
                return lookahead::restored;
            case candidate::ran_out: {
                const size_t src_len = left;
                ICV_ASSERT(src_len == 0);
                return lookahead::stop; // the values wait for the next call
            }
            case candidate::incomplete:
                snapshot_source(st, cur); // the accepted characters are consumed; EINVAL stands
                return lookahead::stop;
            case candidate::mismatch:
                break;
            }
            st->restore_buf_len = held; // what this call read ahead is given back
            rollback_source(st, cur);
            st->_errno = 0;
            if (held == 0)
                return lookahead::no_string;
            if (!release_first_held(st, cur) || cur.outleft == 0)
                return lookahead::stop;
        }
    }

    // ---- composition while reading ----------------------------------------

    static int match_gathering(const conv_state *st, const uint32_t *values, uint64_t count, const comp_record **match)
    {
        const int m = compose_match(values, count, st->comp_table, st->comp_table_len, match);
        return m == COMPOSE_PARTIAL && count == COMP_BUF_MAX ? COMPOSE_NONE : m;
    }

    enum class gathered { mapped, stop, illegal };

    // Target incs for a character that composition gathered (c.inc: one
    // gathered value, or the composed value of `count` of them), classified
    // as the main loop classifies a read character.  Its input may have gone
    // with an earlier call, so the bytes that count and that a hex string
    // spells are taken from the values: four per value, least significant
    // first, which for UCS-4LE are the bytes read.  At a flush, a NUL in a
    // one-shot conversion is dropped: the conversion ended before it.
    static gathered map_gathered(conv_state *st, in_flight &c, const uint32_t *values, uint64_t count, bool flushing)
    {
        if (c.inc == NO_CHAR) {
            c.out_len = 0;
            return gathered::mapped;
        }
        if (c.inc == 0) {
            if (st->via_iconvstr && !(st->conv_flags & CONV_NUL_SKIP) && !flushing)
                return gathered::stop;
            c.out[0] = 0;
            c.out_len = st->via_iconvstr ? 0 : INC_BYTES;
            return gathered::mapped;
        }
        uint8_t bytes[COMP_BUF_MAX * INC_BYTES];
        for (uint64_t i = 0; i < count; ++i)
            for (uint32_t b = 0; b < INC_BYTES; ++b)
                bytes[i * INC_BYTES + b] = static_cast<uint8_t>(values[i] >> (8 * b));
        c.consumed = count * INC_BYTES;
        const uint64_t record = st->raw_bytes_len;
        st->raw_bytes_len = 0; // the reader's record belongs to the last read
        const bool mapped = map_char(st, c, bytes);
        st->raw_bytes_len = record;
        return mapped ? gathered::mapped : gathered::illegal;
    }

    // Writes the character made of the first `count` gathered values, of
    // which the input bytes `now` at the input position were read in this
    // call, and drops the values.  False when the call ends here; the
    // values stay gathered.
    static bool put_gathered(conv_state *st, cursor &cur, uint32_t inc, uint64_t count, uint64_t now)
    {
        in_flight c;
        c.inc = inc;
        switch (map_gathered(st, c, st->comp_buf, count, false)) {
        case gathered::mapped:
            break;
        case gathered::stop:
            return false;
        case gathered::illegal:
            st->_errno = EILSEQ;
            return false;
        }
        if (!write_incs(st, c.out, c.out_len, cur.out, cur.outleft))
            return false;
        const uint64_t rest = st->comp_buf_len - count;
        memmove(st->comp_buf, st->comp_buf + count, rest * INC_BYTES);
        st->comp_buf_len = rest;
        if (now > 0)
            st->raw_bytes_len = 0; // a character read and committed
        commit(cur, now);
        return true;
    }

    enum class composing { next, exit, plain };

    // A gathering: the values held from earlier calls, how many of the
    // gathered values the match covers, and the input read ahead.
    struct gathering {
        uint64_t carried;
        uint64_t count;
        const comp_record *match;
        int m;
        const unsigned char *pos;
    };

    // How a part of compose_one ends: with compose_one's outcome, or on
    // with the next part.
    enum class gathering_step { on, next, exit, plain };

    // Gathers source characters while they begin a record's sequence.  A
    // gathering that fails gives up its first value as a character of its
    // own and is taken up again from the second, as the input read in one
    // call would be, so the result never depends on where calls end.
    // `plain` leaves the character at the input position to the ordinary
    // read.
    static composing compose_one(conv_state *st, cursor &cur)
    {
        for (;;) {
            gathering g;
            match_carried(st, cur, g);
            gathering_step s = read_ahead(st, cur, g);
            if (s == gathering_step::on)
                s = g.m == COMPOSE_WHOLE ? put_whole(st, cur, g) : give_up_first(st, cur, g);
            switch (s) {
            case gathering_step::on:
                break;
            case gathering_step::next:
                return composing::next;
            case gathering_step::exit:
                return composing::exit;
            case gathering_step::plain:
                return composing::plain;
            }
        }
    }

    // The values held from earlier calls, matched one more at a time while
    // they begin a record's sequence.
    static void match_carried(const conv_state *st, const cursor &cur, gathering &g)
    {
        g = {st->comp_buf_len, 0, nullptr, COMPOSE_PARTIAL, cur.in};
        while (g.m == COMPOSE_PARTIAL && g.count < g.carried)
            g.m = match_gathering(st, st->comp_buf, ++g.count, &g.match);
    }

    // Reads and gathers characters while the values begin a record's
    // sequence; on once the match is decided.  Where the input ends inside
    // a sequence or a character the values are held for the next call.
    static gathering_step read_ahead(conv_state *st, cursor &cur, gathering &g)
    {
        size_t left = cur.inleft;
        bool after_value = false;
        while (g.m == COMPOSE_PARTIAL) {
            if (after_value)
                forget_record(st);
            if (left == 0) { // input used up inside a sequence: hold the values
                snapshot_source(st, cur);
                commit(cur, cur.inleft);
                return gathering_step::next;
            }
            uint32_t v = NO_CHAR;
            const int consumed = E::read(st, g.pos, left, &v);
            if (st->_errno == EINVAL && !st->via_iconvstr && st->comp_buf_len > 0)
                return wait_for_rest(st, cur, g);
            if (st->_errno != 0 || consumed <= 0 || (v == NO_CHAR && st->comp_buf_len == 0)) {
                g.m = COMPOSE_NONE;
                break;
            }
            g.pos += consumed;
            left -= static_cast<size_t>(consumed);
            after_value = v != NO_CHAR;
            // Shift or designation bytes do not end a gathering.
            if (after_value) {
                st->comp_buf[st->comp_buf_len++] = v;
                g.count = st->comp_buf_len;
                g.m = match_gathering(st, st->comp_buf, g.count, &g.match);
            }
        }
        return gathering_step::on;
    }

    // Input cut inside a character: the gathering waits for the rest.
    static gathering_step wait_for_rest(conv_state *st, cursor &cur, const gathering &g)
    {
        if (g.pos == cur.in)
            return gathering_step::exit;
        st->_errno = 0;
        snapshot_source(st, cur);
        commit(cur, static_cast<uint64_t>(g.pos - cur.in));
        return gathering_step::next;
    }

    // A whole sequence: the record's character, for the values and the
    // input read ahead.
    static gathering_step put_whole(conv_state *st, cursor &cur, const gathering &g)
    {
        const uint64_t now = static_cast<uint64_t>(g.pos - cur.in);
        if (!put_gathered(st, cur, g.match->comp_inc, g.count, now)) {
            st->comp_buf_len = g.carried;
            return gathering_step::exit;
        }
        if (now > 0)
            return gathering_step::next;
        return cur.outleft == 0 ? gathering_step::exit : gathering_step::on;
    }

    // No sequence: what this call read ahead is given back, and the first
    // value held from earlier calls goes as a character of its own.
    static gathering_step give_up_first(conv_state *st, cursor &cur, const gathering &g)
    {
        st->comp_buf_len = g.carried;
        rollback_source(st, cur);
        st->_errno = 0;
        if (g.carried == 0)
            return gathering_step::plain;
        if (!put_gathered(st, cur, st->comp_buf[0], 1, 0) || cur.outleft == 0)
            return gathering_step::exit;
        return gathering_step::on;
    }

    // ---- one character ----------------------------------------------------

    static void commit(cursor &cur, uint64_t consumed)
    {
        cur.in += consumed;
        cur.inleft -= consumed;
    }

    // Writes the character's target incs and commits its input.
    static step write_and_commit(conv_state *st, const in_flight &c, cursor &cur)
    {
        if (!write_incs(st, c.out, c.out_len, cur.out, cur.outleft))
            return step::exit;
        st->raw_bytes_len = 0;
        commit(cur, c.consumed);
        return step::next;
    }

    // The reader reported an error: illegal input, or input ending inside a
    // character (a policy matter only in a one-shot conversion).
    static step reader_error(conv_state *st, in_flight &c, cursor &cur)
    {
        const bool incomplete = st->_errno == EINVAL;
        if (!(st->_errno == EILSEQ || (incomplete && st->via_iconvstr)))
            return step::exit;
        if (!illegal_policy(st, c, cur.in, c.consumed))
            return step::exit;
        if (!write_incs(st, c.out, c.out_len, cur.out, cur.outleft))
            return step::exit;
        if (incomplete) {
            ICV_ASSERT(st->via_iconvstr);
            c.consumed = cur.inleft;
        }
        st->raw_bytes_len = 0;
        commit(cur, c.consumed);
        return step::next;
    }

    // Source inc to target incs in c.out, through UCS-4 (or inc_to_inc when
    // set), with the policies; bytes are the character's input bytes.  False
    // when the character is illegal and no policy applies.
    static bool map_char(conv_state *st, in_flight &c, const unsigned char *bytes)
    {
        if (E::same(st)) {
            c.out[0] = c.inc;
            c.out_len = INC_BYTES;
            return true;
        }
        if (st->inc_to_inc != nullptr) {
            const int r = st->inc_to_inc(c.out, c.inc);
            if (r == -1)
                return illegal_policy(st, c, bytes, c.consumed);
            if (r != 0) {
                c.out_len = INC_BYTES;
                return true;
            }
            if (E::inc_to_ucs4(st, c.ucs4, &c.ucs4_len, c.inc) <= 0)
                c.ucs4_len = 0;
            non_identical_policy(st, c, bytes);
            return true;
        }
        if (E::inc_to_ucs4(st, c.ucs4, &c.ucs4_len, c.inc) <= 0)
            return illegal_policy(st, c, bytes, c.consumed);
        const int len = E::ucs4_to_inc(st, c.out, c.ucs4, c.ucs4_len);
        if (len > 0)
            c.out_len = static_cast<uint64_t>(len);
        else
            non_identical_policy(st, c, bytes);
        return true;
    }

    static step convert_char(conv_state *st, in_flight &c, cursor &cur)
    {
        if (!map_char(st, c, cur.in)) {
            st->_errno = EILSEQ;
            return step::exit;
        }
        return write_and_commit(st, c, cur);
    }

    // With nothing held, reads the character at the input position once for
    // itself rather than once more for the look-ahead when it cannot start
    // a hex string; false (the source rolled back) when it may.
    static bool read_unless_candidate(conv_state *st, cursor &cur, in_flight &c, int &consumed)
    {
        if (st->restore_buf_len != 0)
            return false;
        consumed = E::read(st, cur.in, cur.inleft, &c.inc);
        if (st->_errno != 0 || candidate_prefix(st, c.inc) == nullptr)
            return true;
        rollback_source(st, cur);
        return false;
    }

    // Reads, classifies, writes and commits one source character.
    static step convert_one(conv_state *st, cursor &cur)
    {
        snapshot_source(st, cur);

        in_flight c;
        const bool gathering = gathers(st);
        int consumed = 0;
        bool read = false;
        if (st->conv_flags & CONV_UNHEX_BITS) {
            read = !gathering && read_unless_candidate(st, cur, c, consumed);
            if (!read) {
                switch (restore_hex_string(st, cur)) {
                case lookahead::restored:
                    return step::next;
                case lookahead::stop:
                    return step::exit;
                case lookahead::no_string:
                    break;
                }
            }
        }

        if (gathering) {
            switch (compose_one(st, cur)) {
            case composing::next:
                return step::next;
            case composing::exit:
                return step::exit;
            case composing::plain:
                break;
            }
        }

        if (!read)
            consumed = E::read(st, cur.in, cur.inleft, &c.inc);
        c.consumed = consumed > 0 ? static_cast<uint64_t>(consumed) : 0;

        if (st->_errno != 0)
            return reader_error(st, c, cur);
        if (c.inc == 0) {
            if (st->via_iconvstr) {
                if (!(st->conv_flags & CONV_NUL_SKIP))
                    return step::exit; // the one-shot conversion ends in front of the NUL
                return write_and_commit(st, c, cur);
            }
            c.out[0] = 0;
            c.out_len = INC_BYTES;
            return write_and_commit(st, c, cur);
        }
        if (c.inc == NO_CHAR) {
            commit(cur, c.consumed); // the raw-byte record carries on
            return step::next;
        }
        return convert_char(st, c, cur);
    }

    static size_t finish(conv_state *st, const cursor &cur)
    {
        if (st->_errno != 0) {
            rollback_source(st, cur);
            errno = st->_errno;
            return FAILED;
        }
        if (cur.inleft != 0 && cur.outleft == 0) {
            st->_errno = errno = E2BIG;
            return FAILED;
        }
        return st->non_id_len;
    }

    // ---- flush and reset --------------------------------------------------

    static bool flush_held(conv_state *st, const uint32_t *incs, uint64_t *count, char *&out, size_t &outleft)
    {
        if (*count == 0)
            return true;
        if (!write_held(st, incs, *count, out, outleft))
            return false;
        *count = 0;
        return true;
    }

    // The end of the input ends the gathering: its values are written as
    // the characters that a following character matching no record would
    // leave of them, all of them or none.  Without a table to gather by
    // (the caller took it away, or set expansion), each value is a
    // character of its own.
    static bool flush_gathering(conv_state *st, char *&out, size_t &outleft)
    {
        uint32_t incs[COMP_BUF_MAX * TARGET_VALUES];
        uint64_t len = 0;
        for (uint64_t first = 0; first < st->comp_buf_len;) {
            const uint32_t *values = st->comp_buf + first;
            const comp_record *match = nullptr;
            int m = gathers(st) ? COMPOSE_PARTIAL : COMPOSE_NONE;
            uint64_t count = 0;
            while (m == COMPOSE_PARTIAL && count < st->comp_buf_len - first)
                m = match_gathering(st, values, ++count, &match);
            in_flight c;
            c.inc = m == COMPOSE_WHOLE ? match->comp_inc : values[0];
            if (m != COMPOSE_WHOLE)
                count = 1;
            if (map_gathered(st, c, values, count, true) != gathered::mapped) {
                st->_errno = EILSEQ;
                return false;
            }
            memcpy(incs + len / INC_BYTES, c.out, c.out_len);
            len += c.out_len;
            first += count;
        }
        if (!write_incs(st, incs, len, out, outleft))
            return false;
        st->comp_buf_len = 0;
        return true;
    }

    // The flush without the reset: writes what the engine holds and returns
    // the output to its initial shift state (nothing without an output
    // buffer).  On E2BIG the values not written stay held and the target
    // state is unchanged.  A descriptor that is closed next needs no more.
    static size_t end_output(conv_state *st, char **outbuf, size_t *outbytesleft)
    {
        st->_errno = 0;
        if (outbuf != nullptr && *outbuf != nullptr) {
            if (!flush_held(st, st->restore_buf, &st->restore_buf_len, *outbuf, *outbytesleft)) {
                errno = E2BIG;
                return FAILED;
            }
            if (st->comp_buf_len > 0)
                ICV_ASSERT(st->from_enc != st->to_enc);
            if (st->comp_buf_len > 0 && !flush_gathering(st, *outbuf, *outbytesleft)) {
                errno = st->_errno;
                return FAILED;
            }
            const int n = E::reset_shift_state(st, reinterpret_cast<unsigned char *>(*outbuf), *outbytesleft);
            if (st->_errno == E2BIG) {
                errno = E2BIG;
                return FAILED;
            }
            *outbuf += n;
            *outbytesleft -= static_cast<size_t>(n);
        }
        st->_errno = 0;
        return 0;
    }

    static size_t generic_iconv_reset(conv_state *st, char **outbuf, size_t *outbytesleft)
    {
        if (end_output(st, outbuf, outbytesleft) == FAILED)
            return FAILED;
        const encoding_desc &from = E::from(st);
        const encoding_desc &to = E::to(st);
        if (from.init_udata)
            from.init_udata(&st->from_enc_udata);
        if (to.init_udata)
            to.init_udata(&st->to_enc_udata);
        return 0;
    }

    // ---- the call ---------------------------------------------------------

    __attribute__((flatten)) static size_t convert(conv_state *st, char **inbuf, size_t *inbytesleft, char **outbuf,
                                                   size_t *outbytesleft)
    {
        if (st == nullptr) {
            errno = EBADF;
            return FAILED;
        }
        if (inbuf == nullptr || *inbuf == nullptr)
            return generic_iconv_reset(st, outbuf, outbytesleft);

        st->non_id_len = 0;
        st->_errno = 0;
        errno = 0;
        if (*inbytesleft == 0)
            return 0; // nothing to convert: the output is not looked at
        cursor cur;
        cur.in = reinterpret_cast<const unsigned char *>(*inbuf);
        cur.inleft = *inbytesleft;
        cur.out = *outbuf;
        cur.outleft = *outbytesleft;
        const bool plain = (st->conv_flags & CONV_UNHEX_BITS) == 0 && st->comp_table == nullptr &&
                           st->inc_to_inc == nullptr;
        while (cur.inleft != 0 && cur.outleft != 0) {
            if (plain) {
                E::convert_run(st, cur);
                if (cur.inleft == 0 || cur.outleft == 0)
                    break;
            }
            if (convert_one(st, cur) != step::next)
                break;
        }
        *inbuf = reinterpret_cast<char *>(const_cast<unsigned char *>(cur.in));
        *inbytesleft = cur.inleft;
        *outbuf = cur.out;
        *outbytesleft = cur.outleft;
        return finish(st, cur);
    }
};

} // namespace generic_engine

#endif
