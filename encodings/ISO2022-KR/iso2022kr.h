// The ISO-2022-KR encoding: its udata, its slot table, from which
// iso2022kr_desc is built and to which a composition binds its loop, and
// its run hooks.  The code mapping is declared in ksx1001.h.
#ifndef ISO2022KR_H
#define ISO2022KR_H

#include "ascii_block.h"
#include "encoding_common.h"
#include "ksx1001.h"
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
        size_t room() const
        {
            const size_t left = static_cast<size_t>(limit - out), keep = designated() ? 0 : DESIGNATION_LEN;
            return left > keep ? (left - keep) / MAX_CHAR_BYTES : 0;
        }

        // The first pair of the stream: the designation, SO and the pair,
        // where room for them was checked.  Out of the loop's way.
        __attribute__((noinline, cold)) static unsigned char *write_designated_pair(unsigned char *at, uint32_t form)
        {
            memcpy(at, ISO2022KR_DESIGNATION, DESIGNATION_LEN);
            at[DESIGNATION_LEN] = ASCII_SO;
            store_pair(at + DESIGNATION_LEN + 1, form);
            return at + DESIGNATION_LEN + 3;
        }
        bool designate(uint32_t form)
        {
            out = write_designated_pair(out, form);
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
        // stored with the byte after it as it was.  Each store lies in the
        // three bytes room() counts for the character.
        bool put(uint32_t v)
        {
            const uint32_t form = form_of(v);
            if (form - 1 >= takes_below)
                return designates(form, takes_below) && designate(form);
            const uint32_t pair = form > 0xFF;
            static_assert((ASCII_SI ^ 1) == ASCII_SO);
            out[0] = static_cast<unsigned char>(ASCII_SI ^ pair);
            out += pair ^ shifted;
            shifted = pair;
            // A pair, or a single byte and the byte after it as it was; in
            // one store, selected by mask, not by branch.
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
            if (form - 1 >= takes_below)
                return designates(form, takes_below) && static_cast<size_t>(limit - out) >= DESIGNATION_LEN + 3 &&
                       designate(form);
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
        bool put_ascii_block(const unsigned char *bytes)
        {
            if (!plain_iso2022kr_ascii_block(bytes))
                return false;
            if (shifted)
                *out++ = ASCII_SI;
            shifted = false;
            memcpy(out, bytes, ASCII_BLOCK);
            out += ASCII_BLOCK;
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
    template <class W>
    static const unsigned char *decode_run(conv_state *st, const unsigned char *in, size_t left, W &w)
    {
        iso2022kr_states &state = static_cast<iso2022kr_udata *>(st->from_enc_udata)->curr_states;
        if (state._gstate != G0 && state._gstate != G2)
            return in;
        const unsigned char *const start = in, *const end = in + left;
        bool so = state._gstate == G2, shift_read = false;
        // A stretch of one kind at a time, each in a loop of its own; n
        // counts the characters that fit.
        for (size_t n; (n = w.room()) != 0 && in != end;) {
            // Pairs, and SI, an ASCII byte (mostly a space between words)
            // and SO with a pair, without leaving the loop: Korean text
            // switches about every three characters.
            for (uint32_t b0, b1, u; so && n >= 2 && end - in >= 5;) {
                b0 = in[0];
                b1 = in[1];
                if (((b0 | b1) & 0x80) == 0 && (u = ksx1001_pair_ucs4(b0, b1)) != 0) {
                    if (!w.put(u))
                        goto done;
                    in += 2;
                    --n;
                    continue;
                }
                if (b0 != ASCII_SI || b1 >= 0x80 || pair2uni_index.ucs4[KSX1001_SI_ROW << 7 | b1] == 0 || !w.put(b1))
                    break;
                in += 2;
                --n;
                so = false;
                shift_read = true;
                // A few more ASCII bytes (punctuation, a number) one by one
                // up to SO; a block of them goes to the blocks below.
                if (in[0] != ASCII_SO) {
                    if (end - in < static_cast<ptrdiff_t>(ASCII_BLOCK) || plain_iso2022kr_ascii_block(in))
                        break;
                    for (; in[0] != ASCII_SO; ++in, --n)
                        if (n < 2 || end - in < 4 || in[0] >= 0x80 ||
                            pair2uni_index.ucs4[KSX1001_SI_ROW << 7 | in[0]] == 0 || !w.put(in[0]))
                            goto ascii;
                }
                b0 = in[1];
                b1 = in[2];
                if (in[0] != ASCII_SO || ((b0 | b1) & 0x80) != 0 || (u = ksx1001_pair_ucs4(b0, b1)) == 0)
                    break;
                if (!w.put(u))
                    goto done;
                in += 3;
                --n;
                so = true;
            }
        ascii:
            if (so) {
                const size_t pairs = static_cast<size_t>(end - in) / 2;
                const unsigned char *const from = in, *const stop = in + 2 * (n < pairs ? n : pairs);
                for (; in != stop && is_ksx1001_byte(in[0]) && is_ksx1001_byte(in[1]); in += 2) {
                    const uint32_t u = ksx1001_pair_ucs4(in[0], in[1]);
                    if (u == 0 || !w.put(u))
                        goto done;
                }
                n -= static_cast<size_t>(in - from) / 2;
                if (n == 0 || in == end)
                    continue;
                if (end - in < 2 || in[0] != ASCII_SI || !is_plain_iso2022kr_ascii(in[1]) || !w.put(in[1]))
                    goto done;
                in += 2;
                --n;
                so = false;
                shift_read = true;
            }
            // Blocks where the stretch does not end at once (after SI and
            // one byte, Korean text mostly goes on with SO).
            if (in != end && in[0] != ASCII_SO)
                for (; n >= ASCII_BLOCK && end - in >= static_cast<ptrdiff_t>(ASCII_BLOCK) &&
                       plain_iso2022kr_ascii_block(in) && w.put_ascii_block(in);
                     n -= ASCII_BLOCK)
                    in += ASCII_BLOCK;
            for (; n != 0 && in != end && is_plain_iso2022kr_ascii(in[0]); --n) {
                if (!w.put(in[0]))
                    goto done;
                in += 1;
            }
            if (n == 0 || in == end)
                continue;
            if (end - in < 3 || in[0] != ASCII_SO || !is_ksx1001_byte(in[1]) || !is_ksx1001_byte(in[2]))
                goto done;
            const uint32_t u = ksx1001_pair_ucs4(in[1], in[2]);
            if (u == 0 || !w.put(u))
                goto done;
            in += 3;
            so = shift_read = true;
        }
    done:
        if (in != start) {
            state._gstate = state._recover_gstate = so ? G2 : G0;
            if (shift_read)
                state._shift = so;
        }
        return in;
    }
};

#endif
