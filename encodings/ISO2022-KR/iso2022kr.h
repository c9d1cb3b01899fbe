// SPDX-License-Identifier: MIT
// The ISO-2022-KR encoding: its udata, its slot table, from which
// iso2022kr_desc is built and to which a composition binds its loop, and
// its run hooks.  The code mapping is declared in ksx1001.h.
#ifndef ISO2022KR_H
#define ISO2022KR_H

#include "ascii_block.h"
#include "encoding_common.h"
#include "ksx1001.h"
#include "run_contract.h"
#include "ucs_common.h"

// The reader's G-set states.
enum iso2022kr_gstate {
    G0 = 0,       // ASCII: SI in effect, between characters
    ESC_SEEN = 1, // ESC read, the rest of the designation expected
    G2 = 2,       // KS X 1001: SO in effect, between characters
    G2_LEAD = 3,  // first byte of a KS X 1001 character read
};

struct iso2022kr_states {
    uint32_t _gstate : 4;         // reader: an iso2022kr_gstate
    uint32_t _recover_gstate : 4; // reader: last settled state, G0 or G2
    uint32_t _shift : 4;          // 1 while SO is in effect
    uint32_t _designated : 8;     // writer: 1 once ESC $ ) C has been written
};
static_assert(sizeof(iso2022kr_states) == 4, "the state fields share one 32-bit unit");

struct iso2022kr_udata {
    iso2022kr_states curr_states;
    iso2022kr_states saved_states; // rollback copy for the engine
};

int init_iso2022kr_udata(void **udata);
void save_iso2022kr_udata(void *udata);
void restore_iso2022kr_udata(void *udata);
int read_iso2022kr_char(conv_state *st, const unsigned char *inbuf, uint64_t inbytesleft, uint32_t *inc);
int output_iso2022kr_char(conv_state *st, uint32_t inc, unsigned char *out, uint64_t left);
int reset_iso2022kr_shift_state(conv_state *st, unsigned char *out, uint64_t left);

constexpr encoding_desc iso2022kr_slots = {
    GENERIC_UCS4_NON_ID_CHARS, sizeof GENERIC_UCS4_NON_ID_CHARS,
    GENERIC_NON_ID_UCS4_REPLACE_PREFIX, sizeof GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX, sizeof GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
    ascii_hex_to_int,
    init_iso2022kr_udata,
    save_iso2022kr_udata,
    restore_iso2022kr_udata,
    read_iso2022kr_char,
    nullptr, // read_wchar
    output_iso2022kr_char,
    nullptr, // output_wchar
    reset_iso2022kr_shift_state,
    iso2022kr_inc_to_ucs4,
    ucs4_to_iso2022kr_inc,
};

// ESC $ ) C: KS X 1001 in G1, written once per stream before the first SO.
inline constexpr unsigned char ISO2022KR_DESIGNATION[] = {ASCII_ESC, 0x24, 0x29, 0x43};

// KS X 1001 bytes in the 7-bit form.
inline bool is_ksx1001_byte(unsigned char b) { return b >= 0x21 && b <= 0x7E; }

// An ASCII byte that stands for itself: not NUL (the engine's), SO, SI or ESC.
inline bool is_plain_iso2022kr_ascii(unsigned char b)
{
    return b != 0 && b < 0x80 && b != ASCII_SO && b != ASCII_SI && b != ASCII_ESC;
}

struct iso2022kr_encoding {
    static constexpr const encoding_desc &slots = iso2022kr_slots;
    static constexpr const encoding_desc &desc = iso2022kr_desc;

    // Writes characters with the shift state and the designation in locals,
    // stored once by finish().  room() characters fit whatever they are (SO
    // and a pair, or SI and a byte), and the designation besides while it
    // is not written.
    struct run_writer {
        static constexpr size_t MAX_CHAR_BYTES = 3;
        static constexpr size_t DESIGNATION_LEN = sizeof ISO2022KR_DESIGNATION;
        using room_type = run_room<MAX_CHAR_BYTES, DESIGNATION_LEN>;

        iso2022kr_states &state;
        unsigned char *out;
        unsigned char *const limit;
        uint32_t shifted; // 1 while SO is in effect
        // Write forms below it + 1 are taken: pairs only once designated.
        uint32_t takes_below;

        run_writer(conv_state *st, char *o, size_t left)
            : state(static_cast<iso2022kr_udata *>(st->to_enc_udata)->curr_states),
              out(reinterpret_cast<unsigned char *>(o)), limit(out + left), shifted(state._shift != 0 ? 1 : 0),
              takes_below(state._designated != 0 ? 0xFFFF : 0xFF)
        {
        }
        bool designated() const { return takes_below == 0xFFFF; }
        room_type room() const
        {
            return room_type::check(static_cast<size_t>(limit - out), designated() ? 0 : DESIGNATION_LEN);
        }

        // The first pair of the stream: the designation, SO and the pair, at
        // a place of DESIGNATED_PAIR_LEN bytes.  Out of the loop's way.
        static constexpr size_t DESIGNATED_PAIR_LEN = DESIGNATION_LEN + 3;
        __attribute__((noinline, cold)) static unsigned char *write_designated_pair(unsigned char *at, uint32_t form)
        {
            memcpy(at, ISO2022KR_DESIGNATION, DESIGNATION_LEN);
            at[DESIGNATION_LEN] = ASCII_SO;
            store_pair(at + DESIGNATION_LEN + 1, form);
            return at + DESIGNATED_PAIR_LEN;
        }
        // In the room kept back for the designation and the pair's own.
        bool designate(const room_type &room, uint32_t form)
        {
            out = write_designated_pair(room.place<0, DESIGNATED_PAIR_LEN, 1, DESIGNATION_LEN>(out), form);
            shifted = 1;
            takes_below = 0xFFFF;
            return true;
        }
        static bool designates(uint32_t form, uint32_t takes) { return form > 0xFF && takes != 0xFFFF; }

        // put() refuses NUL, surrogates, U+FEFF, U+FFFE, U+FFFF and values above
        // U+FFFF: their form is 0.
        static constexpr bool refuses_non_characters = true;

        // The write form (ksx1001.h); 0: leave the value to the engine.
        static uint32_t form_of(uint32_t v) { return v <= 0xFFFF ? uni2inc_index.form[v] : 0; }

        // A pair's two bytes.
        static void store_pair(unsigned char *at, uint32_t form)
        {
            const uint16_t two = static_cast<uint16_t>(form);
            memcpy(at, &two, sizeof two);
        }

        // No branch on the kind of character or the shift state, which
        // change every few characters in Korean text: the shift byte is
        // stored and kept only when the kind changes, a single byte is
        // stored with the byte after it as it was.
        bool put(const room_type &room, uint32_t v)
        {
            const uint32_t form = form_of(v);
            if (form - 1 >= takes_below)
                return designates(form, takes_below) && designate(room, form);
            const uint32_t pair = form > 0xFF;
            static_assert((ASCII_SI ^ 1) == ASCII_SO);
            room.store<0>(out, static_cast<unsigned char>(ASCII_SI ^ pair));
            // The character's own two bytes: after the shift byte when it
            // is kept.  A pair, or a single byte and the byte after it as it
            // was; in one store, selected by mask, not by branch.
            out = room.place<1, 2>(out, pair ^ shifted);
            shifted = pair;
            const uint32_t next = out[1];
            if constexpr (std::endian::native == std::endian::little)
                store_pair(out, form | (next << 8 & (pair - 1)));
            else
                store_pair(out, pair != 0 ? form : form << 8 | next);
            out += 1 + pair;
            return true;
        }
        // A character with less than room() in front of it: only its own
        // bytes are stored.
        bool put_checked(uint32_t v)
        {
            const uint32_t form = form_of(v);
            if (form - 1 >= takes_below) {
                if (!designates(form, takes_below))
                    return false;
                room_type r = room();
                return r && designate(r, form);
            }
            const bool pair = form > 0xFF;
            if (static_cast<size_t>(limit - out) < (pair ? 2u : 1u) + (pair != shifted))
                return false;
            if (pair != shifted)
                *out++ = pair ? ASCII_SO : ASCII_SI;
            shifted = pair;
            if (pair)
                store_pair(out, form);
            else
                out[0] = static_cast<unsigned char>(form);
            out += pair ? 2 : 1;
            return true;
        }
        // Sixteen values in 0x01..0x7F.
        bool put_ascii_block(const room_type &room, const unsigned char *bytes)
        {
            if (!plain_iso2022kr_ascii_block(bytes))
                return false;
            unsigned char *const first = out;
            if (shifted)
                room.store<0, ASCII_BLOCK>(first, ASCII_SI);
            memcpy(room.place<1, ASCII_BLOCK, ASCII_BLOCK>(first, shifted), bytes, ASCII_BLOCK);
            out = first + shifted + ASCII_BLOCK;
            shifted = false;
            return true;
        }
        char *end() const { return reinterpret_cast<char *>(out); }
        void finish()
        {
            state._shift = shifted;
            state._designated = designated();
        }
    };

    // Reads ASCII between shifts and plain pairs after SO, each with the
    // shift byte in front of it, up to the first byte that needs the
    // engine (a designation, an illegal or unmapped byte, NUL, a shift byte
    // not followed by a character); returns the input position reached.
    // A stretch of one kind at a time, each in a loop of its own, in rounds
    // that each start with a room check.  Starts only where the shift state
    // is the G-set's (a designation read after SO leaves SO to the engine),
    // so that the shift state it stores is the G-set's too.
    template <class W>
    static const unsigned char *decode_run(conv_state *st, const unsigned char *in, size_t left, W &w)
    {
        iso2022kr_states &state = static_cast<iso2022kr_udata *>(st->from_enc_udata)->curr_states;
        if ((state._gstate != G0 && state._gstate != G2) || state._shift != (state._gstate == G2 ? 1u : 0u))
            return in;
        run_cursor c{in, in + left, state._gstate == G2};
        while (round(c, w) == stretch::again)
            ;
        if (c.in != in) {
            state._gstate = state._recover_gstate = c.so ? G2 : G0;
            state._shift = c.so;
        }
        return c.in;
    }

    // The input position and the shift state as the run reads them.
    struct run_cursor {
        const unsigned char *in;
        const unsigned char *const end;
        bool so; // SO in effect
        ptrdiff_t left() const { return end - in; }
    };

    // How a stretch ends: the round goes on with the next stretch, starts
    // again with a new room check, or the run stops.
    enum class stretch { on, again, stop };

    // The character of the plain pair b0, b1; 0 when none.
    static uint32_t plain_pair(uint32_t b0, uint32_t b1)
    {
        return ((b0 | b1) & 0x80) == 0 ? ksx1001_pair_ucs4(b0, b1) : 0;
    }
    // Whether b is an ASCII byte that may stand between SI and SO.
    static bool si_ascii(uint32_t b) { return b < 0x80 && pair2uni_index.ucs4[KSX1001_SI_ROW << 7 | b] != 0; }

    // One round from a room check: pairs and hops, the pairs after them, SI
    // and a byte, ASCII, SO and a pair.
    template <class W> static stretch round(run_cursor &c, W &w)
    {
        typename W::room_type room = w.room();
        if (!room || c.in == c.end || pairs_and_hops(c, room, w) == stretch::stop)
            return stretch::stop;
        if (c.so) {
            const stretch s = pairs(c, room, w);
            if (s != stretch::on)
                return s;
            if (si_byte(c, room, w) == stretch::stop)
                return stretch::stop;
        }
        const stretch s = ascii(c, room, w);
        return s != stretch::on ? s : so_pair(c, room, w);
    }

    // Pairs, and SI, an ASCII byte (mostly a space between words) and SO
    // with a pair, without leaving the loop: Korean text switches about
    // every three characters.  Ends on the first byte that is neither.
    template <class W> static stretch pairs_and_hops(run_cursor &c, typename W::room_type &room, W &w)
    {
        if (!c.so)
            return stretch::on;
        // SO is in effect in the loop: a hop that ends early leaves it.
        while (room.chars() >= 2 && c.left() >= 5) {
            const uint32_t b0 = c.in[0], b1 = c.in[1];
            if (const uint32_t u = plain_pair(b0, b1); u != 0) {
                if (!w.put(room, u))
                    return stretch::stop;
                c.in += 2;
                room.spend(1);
                continue;
            }
            if (b0 != ASCII_SI || !si_ascii(b1) || !w.put(room, b1))
                return stretch::on;
            const stretch s = hop(c, room, w);
            if (s != stretch::again)
                return s;
        }
        return stretch::on;
    }

    // After SI and the byte put: ASCII bytes up to SO (a few: punctuation, a
    // number) and SO with a pair; again when all were taken (SO in effect
    // again), else SI is left in effect.
    template <class W> static stretch hop(run_cursor &c, typename W::room_type &room, W &w)
    {
        c.in += 2;
        room.spend(1);
        const stretch s = c.in[0] == ASCII_SO || hop_bytes(c, room, w) ? so_pair_in_hop(c, room, w) : stretch::on;
        c.so = s == stretch::again;
        return s;
    }

    // The few ASCII bytes of a hop up to SO; false where a block of them
    // goes to the blocks of ascii(), or a byte needs the stretches after.
    template <class W> static bool hop_bytes(run_cursor &c, typename W::room_type &room, W &w)
    {
        if (c.left() < static_cast<ptrdiff_t>(ASCII_BLOCK) || plain_iso2022kr_ascii_block(c.in))
            return false;
        for (; c.in[0] != ASCII_SO; ++c.in, room.spend(1))
            if (room.chars() < 2 || c.left() < 4 || !si_ascii(c.in[0]) || !w.put(room, c.in[0]))
                return false;
        return true;
    }

    // SO and the pair that ends a hop.
    template <class W> static stretch so_pair_in_hop(run_cursor &c, typename W::room_type &room, W &w)
    {
        const uint32_t u = plain_pair(c.in[1], c.in[2]);
        if (u == 0)
            return stretch::on;
        if (!w.put(room, u))
            return stretch::stop;
        c.in += 3;
        room.spend(1);
        return stretch::again;
    }

    // Pairs up to the room or the first byte that is not part of one.
    template <class W> static stretch pairs(run_cursor &c, typename W::room_type &room, W &w)
    {
        const size_t pairs = static_cast<size_t>(c.left()) / 2, n = room.chars();
        const unsigned char *const from = c.in, *const stop = c.in + 2 * (n < pairs ? n : pairs);
        for (; c.in != stop && is_ksx1001_byte(c.in[0]) && is_ksx1001_byte(c.in[1]); c.in += 2) {
            const uint32_t u = ksx1001_pair_ucs4(c.in[0], c.in[1]);
            if (u == 0 || !w.put(room, u))
                return stretch::stop;
        }
        room.spend(static_cast<size_t>(c.in - from) / 2);
        return !room || c.in == c.end ? stretch::again : stretch::on;
    }

    // SI and one ASCII byte after pairs.
    template <class W> static stretch si_byte(run_cursor &c, typename W::room_type &room, W &w)
    {
        if (c.left() < 2 || c.in[0] != ASCII_SI || !is_plain_iso2022kr_ascii(c.in[1]) || !w.put(room, c.in[1]))
            return stretch::stop;
        c.in += 2;
        room.spend(1);
        c.so = false;
        return stretch::on;
    }

    // ASCII, in blocks where the stretch does not end at once (after SI and
    // one byte, Korean text mostly goes on with SO), then byte by byte.
    template <class W> static stretch ascii(run_cursor &c, typename W::room_type &room, W &w)
    {
        if (c.in != c.end && c.in[0] != ASCII_SO)
            while (room.chars() >= ASCII_BLOCK && c.left() >= static_cast<ptrdiff_t>(ASCII_BLOCK) &&
                   plain_iso2022kr_ascii_block(c.in) && w.put_ascii_block(room, c.in)) {
                c.in += ASCII_BLOCK;
                room.spend(ASCII_BLOCK);
            }
        for (; room && c.in != c.end && is_plain_iso2022kr_ascii(c.in[0]); room.spend(1)) {
            if (!w.put(room, c.in[0]))
                return stretch::stop;
            c.in += 1;
        }
        return !room || c.in == c.end ? stretch::again : stretch::on;
    }

    // SO and a pair after ASCII.
    template <class W> static stretch so_pair(run_cursor &c, typename W::room_type &room, W &w)
    {
        if (c.left() < 3 || c.in[0] != ASCII_SO || !is_ksx1001_byte(c.in[1]) || !is_ksx1001_byte(c.in[2]))
            return stretch::stop;
        const uint32_t u = ksx1001_pair_ucs4(c.in[1], c.in[2]);
        if (u == 0 || !w.put(room, u))
            return stretch::stop;
        c.in += 3;
        c.so = true;
        return stretch::again;
    }
};

#endif
