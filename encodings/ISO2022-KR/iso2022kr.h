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
#include "simd_level.h"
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
    GENERIC_UCS4_NON_ID_CHARS,
    sizeof GENERIC_UCS4_NON_ID_CHARS,
    GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    sizeof GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
    sizeof GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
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
        // U+FFFF: their form is 0.  put_nul() takes NUL where the run does.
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
        // NUL, and SI in front of it while SO is in effect.
        bool put_nul(const room_type &room)
        {
            if (shifted != 0)
                room.store<0>(out, ASCII_SI);
            *room.place<1, 1>(out, shifted) = 0;
            out += shifted + 1;
            shifted = 0;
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
        // Sixteen values below 0x80, NUL among them as it is.
        bool put_ascii_block(const room_type &room, const unsigned char *bytes)
        {
            if (!plain_iso2022kr_ascii_block<true>(bytes))
                return false;
            unsigned char *const first = out;
            if (shifted)
                room.store<0, ASCII_BLOCK>(first, ASCII_SI);
            memcpy(room.place<1, ASCII_BLOCK, ASCII_BLOCK>(first, shifted), bytes, ASCII_BLOCK);
            out = first + shifted + ASCII_BLOCK;
            shifted = false;
            return true;
        }
        // Groups of 16 UCS-4LE values from in, of at most `groups` that
        // the room holds, as vectors where the level has them; returns the
        // input position reached.  A group is left to the caller where a
        // value has no form (NUL has one with Nul) or is the stream's first
        // pair.
        template <bool Nul>
        const unsigned char *take_ucs4_groups(const unsigned char *in, size_t groups, const room_type &room)
        {
#if defined(ICV_X86_BLOCKS)
            if (icv_simd_level == simd_level::avx512) {
                const block_result r = ucs4_groups_avx512<Nul>(in, groups, out, room, shifted, takes_below);
                out += r.bytes_and_shift >> 1;
                shifted = static_cast<uint32_t>(r.bytes_and_shift & 1);
                return in + 4 * ASCII_BLOCK * r.groups;
            }
#endif
            (void)groups;
            (void)room;
            return in;
        }
#if defined(ICV_X86_BLOCKS)
        // Bytes written with the shift state after them in the low bit, and
        // groups taken: two registers.
        struct block_result {
            uint64_t bytes_and_shift;
            uint64_t groups;
        };
        // Each group: the write forms in one gather, for each character its
        // shift byte (kept where the kind changes) and its one or two bytes
        // in a lane of four, packed by one compress and stored by a store
        // masked to the bytes kept.  NUL, with Nul, is a single byte.
        template <bool Nul>
        ICV_TARGET_AVX512 static block_result ucs4_groups_avx512(const unsigned char *in, size_t groups,
                                                                 unsigned char *const first, room_type room,
                                                                 uint32_t shifted, uint32_t takes)
        {
            const __m512i one = _mm512_set1_epi32(1), ascii_limit = _mm512_set1_epi32(0x80);
            const __m512i so = _mm512_set1_epi32(ASCII_SO), si = _mm512_set1_epi32(ASCII_SI);
            const __m512i esc = _mm512_set1_epi32(ASCII_ESC);
            const __m512i shift_kept = _mm512_set1_epi32(0xFF), lead_kept = _mm512_set1_epi32(0xFF00);
            const __m512i pair_kept = _mm512_set1_epi32(0xFFFF00);
            unsigned char *out = first;
            size_t g = 0;
            for (; g != groups; ++g) {
                const __m512i v = _mm512_loadu_si512(in + 4 * ASCII_BLOCK * g);
                __m512i forms = v;
                __mmask16 pair = 0;
                if (_mm512_cmp_epu32_mask(v, ascii_limit, _MM_CMPINT_LT) == 0xFFFF) {
                    // ASCII: its own forms but for SO, SI, ESC and NUL
                    // without Nul.
                    const __mmask16 bad = (Nul ? 0 : _mm512_testn_epi32_mask(v, v)) | _mm512_cmpeq_epi32_mask(v, so) |
                                          _mm512_cmpeq_epi32_mask(v, si) | _mm512_cmpeq_epi32_mask(v, esc);
                    if (bad != 0)
                        break;
                    if (shifted == 0) { // sixteen bytes as they are
                        _mm_storeu_si128(reinterpret_cast<__m128i *>(room.place<0, ASCII_BLOCK, ASCII_BLOCK>(out)),
                                         _mm512_cvtepi32_epi8(v));
                        out += ASCII_BLOCK;
                        continue;
                    }
                } else {
                    // 1..U+FFFF: the form of v is the high half of the four
                    // bytes at form[v - 1], all in the table.  NUL, with
                    // Nul, has the form 0 and no load.
                    const __m512i below = _mm512_sub_epi32(v, one);
                    const __mmask16 in_table = _mm512_cmp_epu32_mask(below, _mm512_set1_epi32(0xFFFF), _MM_CMPINT_LT);
                    __mmask16 nul = 0;
                    if (in_table == 0xFFFF) {
                        forms = _mm512_srli_epi32(_mm512_i32gather_epi32(below, uni2inc_index.form, 2), 16);
                    } else {
                        if (!Nul)
                            break;
                        nul = _mm512_testn_epi32_mask(v, v);
                        if ((in_table | nul) != 0xFFFF)
                            break;
                        forms = _mm512_srli_epi32(_mm512_mask_i32gather_epi32(_mm512_setzero_si512(), in_table, below,
                                                                              uni2inc_index.form, 2),
                                                  16);
                    }
                    pair = _mm512_cmp_epu32_mask(forms, shift_kept, _MM_CMPINT_GT);
                    if ((_mm512_testn_epi32_mask(forms, forms) & ~nul) != 0 || (pair != 0 && takes != 0xFFFF))
                        break;
                }
                const __mmask16 change = static_cast<__mmask16>(pair ^ (pair << 1 | shifted));
                const __m512i lanes = _mm512_or_si512(_mm512_mask_mov_epi32(si, pair, so), _mm512_slli_epi32(forms, 8));
                const __m512i kept = _mm512_or_si512(_mm512_maskz_mov_epi32(change, shift_kept),
                                                     _mm512_mask_mov_epi32(lead_kept, pair, pair_kept));
                const __mmask64 keep = _mm512_test_epi8_mask(kept, kept);
                const uint64_t n = static_cast<uint64_t>(_mm_popcnt_u64(keep));
                _mm512_mask_storeu_epi8(room.place<0, MAX_CHAR_BYTES * ASCII_BLOCK, ASCII_BLOCK>(out),
                                        _bzhi_u64(~uint64_t{0}, static_cast<unsigned>(n)),
                                        _mm512_maskz_compress_epi8(keep, lanes));
                out += n;
                shifted = pair >> (ASCII_BLOCK - 1);
            }
            return {static_cast<uint64_t>(out - first) << 1 | shifted, g};
        }
#endif
        char *end() const { return reinterpret_cast<char *>(out); }
        void finish()
        {
            state._shift = shifted;
            state._designated = designated();
        }
    };

    // Reads ASCII between shifts and plain pairs after SO, each with the
    // shift byte in front of it, up to the first byte that needs the
    // engine (a designation, an illegal or unmapped byte, NUL where the run
    // does not take it, a shift byte not followed by a character); returns
    // the input position reached.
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
        if (__builtin_expect(runs_take_nul(st), 1))
            while (round<true>(c, w) == stretch::again)
                ;
        else
            while (round<false>(c, w) == stretch::again)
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
    // Whether b is an ASCII byte that may stand between SI and SO; NUL only
    // with Nul (the table's SI row has 0 for it).
    template <bool Nul> static bool si_ascii(uint32_t b)
    {
        return (b < 0x80 && pair2uni_index.ucs4[KSX1001_SI_ROW << 7 | b] != 0) || (Nul && b == 0);
    }
    template <bool Nul> static bool takes_ascii(uint32_t b) { return is_plain_iso2022kr_ascii(b) || (Nul && b == 0); }

    // One round from a room check: windows of vectors where the level and
    // the writer have them, else pairs and hops, the pairs after them, SI
    // and a byte, ASCII, SO and a pair.
    template <bool Nul, class W> static stretch round(run_cursor &c, W &w)
    {
        typename W::room_type room = w.room();
        if (!room || c.in == c.end)
            return stretch::stop;
#if defined(ICV_X86_BLOCKS)
        if constexpr (requires { &W::put_bmp16_avx512; })
            if (icv_simd_level == simd_level::avx512 && room.chars() >= READ_WINDOW &&
                c.left() >= static_cast<ptrdiff_t>(READ_WINDOW)) {
                const read_result r = read_windows_avx512<Nul, W>(c.in, c.end, w.out, room, c.so);
                if (r.read_and_shift >> 1 != 0) {
                    c.in += r.read_and_shift >> 1;
                    c.so = (r.read_and_shift & 1) != 0;
                    w.out += r.written;
                    return stretch::again;
                }
            }
#endif
        if (pairs_and_hops<Nul>(c, room, w) == stretch::stop)
            return stretch::stop;
        if (c.so) {
            const stretch s = pairs(c, room, w);
            if (s != stretch::on)
                return s;
            if (si_byte<Nul>(c, room, w) == stretch::stop)
                return stretch::stop;
        }
        const stretch s = ascii<Nul>(c, room, w);
        return s != stretch::on ? s : so_pair(c, room, w);
    }

#if defined(ICV_X86_BLOCKS)
    static constexpr size_t READ_WINDOW = 64;
    // Bytes read with the shift state after them in the low bit, and bytes
    // written: two registers.
    struct read_result {
        uint64_t read_and_shift;
        uint64_t written;
    };

    ICV_TARGET_AVX512 static uint64_t prefix_xor(uint64_t m)
    {
        const __m128i x = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(m)), _mm_set1_epi8(-1), 0);
        return static_cast<uint64_t>(_mm_cvtsi128_si64(x));
    }

    // Windows of 64 bytes while 64 characters fit: compares give the shift
    // bytes, a prefix XOR of them the shift state at each byte and of the
    // pair bytes which lead; the table index of each character (a pair, or
    // the SI row and an ASCII byte) is packed by a compress and looked up
    // by gathers.  A window ends after its last character and leaves a
    // shift byte after it to the next; the windows stop at the first byte
    // that the scalar stretches or the engine take, a value of 0 among
    // them.  With Nul, NUL is ASCII, and its index that of a character.
    template <bool Nul, class W>
    ICV_TARGET_AVX512 static read_result read_windows_avx512(const unsigned char *const first,
                                                             const unsigned char *const end, unsigned char *const to,
                                                             const typename W::room_type room, bool shifted)
    {
        const unsigned char *in = first;
        unsigned char *out = to;
        uint64_t so = shifted ? 1 : 0;
        size_t chars_left = room.chars();
        const __m512i next_byte = _mm512_add_epi8(
            _mm512_set_epi8(63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43, 42, 41,
                            40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18,
                            17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
            _mm512_set1_epi8(1));
        const __m512i si_row = _mm512_set1_epi16(static_cast<short>(KSX1001_SI_ROW << 7));
        const __m512i low16 = _mm512_set1_epi32(0xFFFF);
        const __m512i nul_index = _mm512_set1_epi32(KSX1001_SI_ROW << 7);
        while (end - in >= static_cast<ptrdiff_t>(READ_WINDOW) && chars_left >= READ_WINDOW) {
            _mm_prefetch(reinterpret_cast<const char *>(in) + 512, _MM_HINT_T0);
            const __m512i b = _mm512_loadu_si512(in);
            const uint64_t nul = _mm512_testn_epi8_mask(b, b);
            const uint64_t engine =
                _mm512_movepi8_mask(b) | (Nul ? 0 : nul) | _mm512_cmpeq_epi8_mask(b, _mm512_set1_epi8(ASCII_ESC));
            const uint64_t som = _mm512_cmpeq_epi8_mask(b, _mm512_set1_epi8(ASCII_SO));
            const uint64_t sim = _mm512_cmpeq_epi8_mask(b, _mm512_set1_epi8(ASCII_SI));
            const uint64_t shifts = som | sim;
            // ASCII up to the first shift or byte for the engine, as it is
            // where it is long: the text around Korean words.
            if ((shifts | engine | so) == 0) { // a whole window: no dependence on the compares
                out = W::put_ascii64_avx512(room, out, b, READ_WINDOW);
                in += READ_WINDOW;
                chars_left -= READ_WINDOW;
                continue;
            }
            const uint64_t ascii = so == 0 ? _tzcnt_u64(shifts | engine) : 0;
            if (ascii >= ASCII_BLOCK) {
                out = W::put_ascii64_avx512(room, out, b, static_cast<unsigned>(ascii));
                in += ascii;
                chars_left -= ascii;
                continue;
            }
            // SO in effect after each byte; the pair bytes, and which lead.
            const uint64_t state = prefix_xor(shifts) ^ (0 - so);
            const uint64_t pair_bytes = state & ~shifts, odd = prefix_xor(pair_bytes), lead = odd & pair_bytes;
            const uint64_t bad = engine | (Nul ? nul & state : 0) | (som & ~state) | (sim & state) | (sim & odd) |
                                 (shifts & shifts >> 1);
            const uint64_t before =
                bad != 0 ? _bzhi_u64(~uint64_t{0}, static_cast<unsigned>(_tzcnt_u64(bad))) : ~uint64_t{0};
            uint64_t chars = (~state & ~shifts & before) | (lead & before >> 1);
            // Long ASCII after the last SI goes to the next window's ASCII.
            if (const uint64_t si_taken = sim & before & chars >> 1; si_taken != 0) {
                const uint64_t last_si = 63 - static_cast<uint64_t>(__builtin_clzll(si_taken));
                if (last_si < READ_WINDOW - 2 * ASCII_BLOCK)
                    chars &= _bzhi_u64(~uint64_t{0}, static_cast<unsigned>(last_si + 2));
            }
            const __m512i nb = _mm512_permutexvar_epi8(next_byte, b);
            const __m256i bytes[2] = {_mm512_extracti64x4_epi64(b, 0), _mm512_extracti64x4_epi64(b, 1)};
            const __m256i nexts[2] = {_mm512_extracti64x4_epi64(nb, 0), _mm512_extracti64x4_epi64(nb, 1)};
            uint64_t taken = 0;
            bool zero = false;
            for (int h = 0; h != 2 && !zero; ++h) {
                const uint32_t hc = static_cast<uint32_t>(chars >> (32 * h)),
                               hl = static_cast<uint32_t>(lead >> (32 * h));
                const __m512i w0 = _mm512_cvtepu8_epi16(bytes[h]);
                const __m512i w1 = _mm512_cvtepu8_epi16(nexts[h]);
                const __m512i index = _mm512_mask_mov_epi16(_mm512_or_si512(si_row, w0), hl,
                                                            _mm512_or_si512(_mm512_slli_epi16(w0, 7), w1));
                const __m512i packed = _mm512_maskz_compress_epi16(hc, index);
                const uint32_t n = static_cast<uint32_t>(_mm_popcnt_u32(hc));
                const __m256i indexes[2] = {_mm512_extracti64x4_epi64(packed, 0), _mm512_extracti64x4_epi64(packed, 1)};
                for (uint32_t q = 0; q * ASCII_BLOCK < n; ++q) {
                    const __m512i at = _mm512_cvtepu16_epi32(indexes[q]);
                    const __mmask16 lanes = static_cast<__mmask16>(_bzhi_u32(0xFFFF, n - q * ASCII_BLOCK));
                    const __m512i v =
                        hl != 0
                            ? _mm512_and_si512(_mm512_mask_i32gather_epi32(low16, lanes, at, pair2uni_index.ucs4, 2),
                                               low16)
                            : _mm512_and_si512(at, _mm512_set1_epi32(0x7F));
                    // NUL reads as 0 from the table and from the bytes.
                    const __mmask16 zeros =
                        !Nul      ? _mm512_mask_testn_epi32_mask(lanes, v, v)
                        : hl == 0 ? 0
                                  : _mm512_mask_testn_epi32_mask(lanes & ~_mm512_cmpeq_epi32_mask(at, nul_index), v, v);
                    const __mmask16 ok = zeros != 0 ? static_cast<__mmask16>(_blsmsk_u32(zeros) >> 1) : lanes;
                    out = W::put_bmp16_avx512(room, out, v, ok);
                    taken += static_cast<uint64_t>(_mm_popcnt_u32(ok));
                    if (zeros != 0) {
                        zero = true;
                        break;
                    }
                }
            }
            // Without a value of 0 every character was taken, and the next
            // window's position comes from the masks, not from the gathers.
            if (!zero)
                taken = static_cast<uint64_t>(_mm_popcnt_u64(chars));
            if (taken == 0)
                break;
            const uint64_t last = _tzcnt_u64(_pdep_u64(uint64_t{1} << (taken - 1), chars));
            const uint64_t read = last + 1 + (lead >> last & 1);
            so = state >> (read - 1) & 1;
            in += read;
            chars_left -= taken;
            if (zero || bad != 0)
                break;
        }
        return {static_cast<uint64_t>(in - first) << 1 | so, static_cast<uint64_t>(out - to)};
    }
#endif

    // Pairs, and SI, an ASCII byte (mostly a space between words) and SO
    // with a pair, without leaving the loop: Korean text switches about
    // every three characters.  Ends on the first byte that is neither.
    template <bool Nul, class W> static stretch pairs_and_hops(run_cursor &c, typename W::room_type &room, W &w)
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
            if (b0 != ASCII_SI || !si_ascii<Nul>(b1) || !w.put(room, b1))
                return stretch::on;
            const stretch s = hop<Nul>(c, room, w);
            if (s != stretch::again)
                return s;
        }
        return stretch::on;
    }

    // After SI and the byte put: ASCII bytes up to SO (a few: punctuation, a
    // number) and SO with a pair; again when all were taken (SO in effect
    // again), else SI is left in effect.
    template <bool Nul, class W> static stretch hop(run_cursor &c, typename W::room_type &room, W &w)
    {
        c.in += 2;
        room.spend(1);
        const stretch s = c.in[0] == ASCII_SO || hop_bytes<Nul>(c, room, w) ? so_pair_in_hop(c, room, w) : stretch::on;
        c.so = s == stretch::again;
        return s;
    }

    // The few ASCII bytes of a hop up to SO; false where a block of them
    // goes to the blocks of ascii(), or a byte needs the stretches after.
    template <bool Nul, class W> static bool hop_bytes(run_cursor &c, typename W::room_type &room, W &w)
    {
        if (c.left() < static_cast<ptrdiff_t>(ASCII_BLOCK) || plain_iso2022kr_ascii_block<Nul>(c.in))
            return false;
        for (; c.in[0] != ASCII_SO; ++c.in, room.spend(1))
            if (room.chars() < 2 || c.left() < 4 || !si_ascii<Nul>(c.in[0]) || !w.put(room, c.in[0]))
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
    template <bool Nul, class W> static stretch si_byte(run_cursor &c, typename W::room_type &room, W &w)
    {
        if (c.left() < 2 || c.in[0] != ASCII_SI || !takes_ascii<Nul>(c.in[1]) || !w.put(room, c.in[1]))
            return stretch::stop;
        c.in += 2;
        room.spend(1);
        c.so = false;
        return stretch::on;
    }

    // ASCII, in blocks where the stretch does not end at once (after SI and
    // one byte, Korean text mostly goes on with SO), then byte by byte.
    template <bool Nul, class W> static stretch ascii(run_cursor &c, typename W::room_type &room, W &w)
    {
        if (c.in != c.end && c.in[0] != ASCII_SO)
            while (room.chars() >= ASCII_BLOCK && c.left() >= static_cast<ptrdiff_t>(ASCII_BLOCK) &&
                   plain_iso2022kr_ascii_block<Nul>(c.in) && w.put_ascii_block(room, c.in)) {
                c.in += ASCII_BLOCK;
                room.spend(ASCII_BLOCK);
            }
        for (; room && c.in != c.end && takes_ascii<Nul>(c.in[0]); room.spend(1)) {
            if (!w.put(room, c.in[0]))
                return stretch::stop;
            c.in += 1;
        }
        return !room || c.in == c.end ? stretch::again : stretch::on;
    }

    // SO and a pair after ASCII, with the designation in front when it is
    // there: read under SI it leaves the reader's state as it was, and taken
    // with the character after it, it changes no record of what was read.
    // A stream's first Korean character comes so, and a short string is
    // little more than it.
    template <class W> static stretch so_pair(run_cursor &c, typename W::room_type &room, W &w)
    {
        constexpr ptrdiff_t DESIGNATION_LEN = sizeof ISO2022KR_DESIGNATION;
        const ptrdiff_t at = c.left() >= DESIGNATION_LEN && memcmp(c.in, ISO2022KR_DESIGNATION, DESIGNATION_LEN) == 0
                                 ? DESIGNATION_LEN
                                 : 0;
        const unsigned char *const so = c.in + at;
        if (c.left() < at + 3 || so[0] != ASCII_SO || !is_ksx1001_byte(so[1]) || !is_ksx1001_byte(so[2]))
            return stretch::stop;
        const uint32_t u = ksx1001_pair_ucs4(so[1], so[2]);
        if (u == 0 || !w.put(room, u))
            return stretch::stop;
        c.in = so + 3;
        c.so = true;
        return stretch::again;
    }
};

#endif
