// SPDX-License-Identifier: MIT
// The ISO-2022-KR encoding: its udata, its slot table, from which
// iso2022kr_desc is built and to which a composition binds its loop, and
// its run hooks.  The code mapping is declared in ksx1001.h.
#ifndef ISO2022KR_H
#define ISO2022KR_H

#include <bit>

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

// NUL, SO, SI and ESC each at its own place, 0xFF elsewhere: an ASCII byte
// b is one of them where the entry at b's low six bits is b.  For the
// vector writer, which looks 64 bytes up in one permute; the second table
// leaves NUL out, for runs that take it.
struct iso2022kr_engine_ascii {
    unsigned char bytes[64];
};
constexpr iso2022kr_engine_ascii make_iso2022kr_engine_ascii(bool with_nul)
{
    iso2022kr_engine_ascii t{};
    for (unsigned char &b : t.bytes)
        b = 0xFF;
    if (with_nul)
        t.bytes[0] = 0;
    t.bytes[ASCII_SO] = ASCII_SO;
    t.bytes[ASCII_SI] = ASCII_SI;
    t.bytes[ASCII_ESC] = ASCII_ESC;
    return t;
}
alignas(64) inline constexpr iso2022kr_engine_ascii ISO2022KR_ENGINE_ASCII = make_iso2022kr_engine_ascii(true);
alignas(64) inline constexpr iso2022kr_engine_ascii ISO2022KR_ENGINE_ASCII_BUT_NUL = make_iso2022kr_engine_ascii(false);
#if defined(ICV_X86_BLOCKS)
// The shuffles that pack four characters' lanes of four bytes (the shift
// byte, then the one or two bytes of the character): entry change << 4 |
// pair, a bit per character, keeps the shift byte where its bit of change
// is set, the first byte always, the second where its bit of pair is set.
struct iso2022kr_pack_masks {
    unsigned char mask[256][16];
};

constexpr iso2022kr_pack_masks make_iso2022kr_pack_masks()
{
    iso2022kr_pack_masks t{};
    for (unsigned e = 0; e != 256; ++e) {
        unsigned k = 0;
        for (unsigned i = 0; i != 4; ++i) {
            if ((e >> (4 + i) & 1) != 0)
                t.mask[e][k++] = static_cast<unsigned char>(4 * i);
            t.mask[e][k++] = static_cast<unsigned char>(4 * i + 1);
            if ((e >> i & 1) != 0)
                t.mask[e][k++] = static_cast<unsigned char>(4 * i + 2);
        }
        while (k != 16)
            t.mask[e][k++] = 0x80;
    }
    return t;
}

alignas(64) inline constexpr iso2022kr_pack_masks ISO2022KR_PACK_MASKS = make_iso2022kr_pack_masks();

// For each set of eight lanes (a bit each), the lanes in order, then 0:
// the permutation that packs them to the front.
struct iso2022kr_lane_packs {
    unsigned char lanes[256][8];
};

constexpr iso2022kr_lane_packs make_iso2022kr_lane_packs()
{
    iso2022kr_lane_packs t{};
    for (unsigned e = 0; e != 256; ++e) {
        unsigned k = 0;
        for (unsigned i = 0; i != 8; ++i)
            if ((e >> i & 1) != 0)
                t.lanes[e][k++] = static_cast<unsigned char>(i);
    }
    return t;
}

alignas(64) inline constexpr iso2022kr_lane_packs ISO2022KR_LANE_PACKS = make_iso2022kr_lane_packs();
#endif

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
        // Write forms below it are taken: single bytes (FORMS_BELOW_PAIRS),
        // and pairs too once designated (NO_FORM).
        uint32_t forms_below;
        static constexpr uint32_t FORMS_BELOW_PAIRS = 0x80;

        run_writer(conv_state *st, char *o, size_t left)
            : state(static_cast<iso2022kr_udata *>(st->to_enc_udata)->curr_states),
              out(reinterpret_cast<unsigned char *>(o)), limit(out + left), shifted(state._shift != 0 ? 1 : 0),
              forms_below(state._designated != 0 ? NO_FORM : FORMS_BELOW_PAIRS)
        {
        }
        bool designated() const { return forms_below == NO_FORM; }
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
            forms_below = NO_FORM;
            return true;
        }
        // Of a form that is not taken: whether it is the stream's first
        // pair, not a value without a counterpart.
        static bool designates(uint32_t form) { return form != NO_FORM; }

        // put() refuses surrogates, U+FEFF, U+FFFE, U+FFFF and values above
        // U+FFFF: they have no form.  It takes NUL, whose form is its byte,
        // so a source gives NUL only where its run takes it.
        static constexpr bool refuses_non_characters = true;

        // The write form (ksx1001.h); NO_FORM: leave the value to the engine.
        static uint32_t form_of(uint32_t v) { return v <= 0xFFFF ? uni2inc_index.form[v] : NO_FORM; }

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
            if (__builtin_expect(form >= forms_below, 0))
                return designates(form) && designate(room, form);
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
        bool put_nul(const room_type &room) { return put(room, 0); }
        // A character with less than room() in front of it: only its own
        // bytes are stored.
        bool put_checked(uint32_t v)
        {
            const uint32_t form = form_of(v);
            if (form >= forms_below) {
                if (!designates(form))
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
                const block_result r = ucs4_groups_avx512<Nul>(in, groups, out, room, shifted, forms_below);
                out += r.bytes_and_shift >> 1;
                shifted = static_cast<uint32_t>(r.bytes_and_shift & 1);
                return in + 4 * ASCII_BLOCK * r.groups;
            }
            if (icv_simd_level == simd_level::avx2) {
                const block_result r = ucs4_groups_avx2<Nul>(in, groups, out, room, shifted, forms_below);
                out += r.bytes_and_shift >> 1;
                shifted = static_cast<uint32_t>(r.bytes_and_shift & 1);
                return in + 4 * AVX2_GROUP * r.groups;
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
        // Each group: the write forms in one gather, written by
        // put_forms16_avx512.  NUL, with Nul, is a single byte.  After
        // sixteen ASCII values as they are, four groups at a time while
        // they are so.
        template <bool Nul>
        ICV_TARGET_AVX512 static block_result ucs4_groups_avx512(const unsigned char *in, size_t groups,
                                                                 unsigned char *const first, room_type room,
                                                                 uint32_t shifted, uint32_t takes)
        {
            const __m512i one = _mm512_set1_epi32(1), ascii_limit = _mm512_set1_epi32(0x80);
            unsigned char *out = first;
            size_t g = 0;
            for (; g != groups; ++g) {
                const __m512i v = _mm512_loadu_si512(in + 4 * ASCII_BLOCK * g);
                __m512i forms = v;
                __mmask16 pair = 0;
                if (_mm512_cmp_epu32_mask(v, ascii_limit, _MM_CMPINT_LT) == 0xFFFF) {
                    // ASCII: its own forms but for SO, SI, ESC and NUL
                    // without Nul.
                    const __mmask16 nul = Nul ? _mm512_testn_epi32_mask(v, v) : 0;
                    if ((plain_ascii16_avx512(v) | nul) != 0xFFFF)
                        break;
                    if (shifted == 0) { // sixteen bytes as they are
                        _mm_storeu_si128(reinterpret_cast<__m128i *>(room.place<0, ASCII_BLOCK, ASCII_BLOCK>(out)),
                                         _mm512_cvtepi32_epi8(v));
                        out += ASCII_BLOCK;
                        // Then four groups at a time while they are so.
                        while (groups - g > 4 &&
                               ascii64_avx512<Nul>(in + 4 * ASCII_BLOCK * (g + 1),
                                                   room.place<0, 4 * ASCII_BLOCK, 4 * ASCII_BLOCK>(out))) {
                            out += 4 * ASCII_BLOCK;
                            g += 4;
                        }
                        continue;
                    }
                } else {
                    // 1..U+FFFF: the form of v is the high half of the four
                    // bytes at form[v - 1], all in the table.  NUL, with
                    // Nul, has its form 0 with no load.
                    const __m512i below = _mm512_sub_epi32(v, one);
                    const __mmask16 in_table = _mm512_cmp_epu32_mask(below, _mm512_set1_epi32(0xFFFF), _MM_CMPINT_LT);
                    // NO_FORM comes out negative (ksx1001.h).
                    if (in_table == 0xFFFF) {
                        forms = _mm512_srai_epi32(_mm512_i32gather_epi32(below, uni2inc_index.form, 2), 16);
                    } else {
                        if (!Nul || (in_table | _mm512_testn_epi32_mask(v, v)) != 0xFFFF)
                            break;
                        forms = _mm512_srai_epi32(_mm512_mask_i32gather_epi32(_mm512_setzero_si512(), in_table, below,
                                                                              uni2inc_index.form, 2),
                                                  16);
                    }
                    pair = _mm512_cmp_epu32_mask(forms, _mm512_set1_epi32(0xFF), _MM_CMPINT_GT);
                    if (_mm512_cmplt_epi32_mask(forms, _mm512_setzero_si512()) != 0 || (pair != 0 && takes != NO_FORM))
                        break;
                }
                out = put_forms16_avx512(room, out, forms, pair, 0xFFFF, shifted);
            }
            return {static_cast<uint64_t>(out - first) << 1 | shifted, g};
        }
        // 64 UCS-4LE values at in to place as bytes, where all are ASCII
        // standing for itself (NUL too with Nul).
        template <bool Nul> ICV_TARGET_AVX512 static bool ascii64_avx512(const unsigned char *in, unsigned char *place)
        {
            const __m512i a = _mm512_loadu_si512(in), b = _mm512_loadu_si512(in + 64);
            const __m512i c = _mm512_loadu_si512(in + 128), d = _mm512_loadu_si512(in + 192);
            const __m512i any = _mm512_or_si512(_mm512_or_si512(a, b), _mm512_or_si512(c, d));
            if (_mm512_test_epi32_mask(any, _mm512_set1_epi32(static_cast<int>(0xFFFFFF80u))) != 0)
                return false;
            const __m512i bytes = _mm512_inserti64x4(
                _mm512_castsi256_si512(_mm256_set_m128i(_mm512_cvtepi32_epi8(b), _mm512_cvtepi32_epi8(a))),
                _mm256_set_m128i(_mm512_cvtepi32_epi8(d), _mm512_cvtepi32_epi8(c)), 1);
            const uint64_t engine = _mm512_cmpeq_epi8_mask(
                _mm512_permutexvar_epi8(bytes, _mm512_load_si512(Nul ? ISO2022KR_ENGINE_ASCII_BUT_NUL.bytes
                                                                     : ISO2022KR_ENGINE_ASCII.bytes)),
                bytes);
            if (engine != 0)
                return false;
            _mm512_storeu_si512(place, bytes);
            return true;
        }

        // The lanes of 16 values below 0x80 that are ASCII standing for
        // itself: not NUL, SO, SI or ESC.
        ICV_TARGET_AVX512 static __mmask16 plain_ascii16_avx512(__m512i v)
        {
            return static_cast<__mmask16>(~(_mm512_testn_epi32_mask(v, v) |
                                            _mm512_cmpeq_epi32_mask(v, _mm512_set1_epi32(ASCII_SO)) |
                                            _mm512_cmpeq_epi32_mask(v, _mm512_set1_epi32(ASCII_SI)) |
                                            _mm512_cmpeq_epi32_mask(v, _mm512_set1_epi32(ASCII_ESC))));
        }

        // The write forms of the first lanes (a prefix of 16, at least one):
        // for each character its shift byte (kept where the kind changes)
        // and its one or two bytes in a lane of four, packed by one compress
        // and stored by a store masked to the bytes kept.
        ICV_TARGET_AVX512 __attribute__((always_inline)) static unsigned char *put_forms16_avx512(
            const room_type &room, unsigned char *out, __m512i forms, __mmask16 pair, __mmask16 lanes,
            uint32_t &shifted)
        {
            const __m512i so = _mm512_set1_epi32(ASCII_SO), si = _mm512_set1_epi32(ASCII_SI);
            const __m512i shift_kept = _mm512_set1_epi32(0xFF), lead_kept = _mm512_set1_epi32(0xFF00);
            const __m512i pair_kept = _mm512_set1_epi32(0xFFFF00);
            const __mmask16 change = static_cast<__mmask16>((pair ^ (pair << 1 | shifted)) & lanes);
            const __m512i lanes_bytes =
                _mm512_or_si512(_mm512_mask_mov_epi32(si, pair, so), _mm512_slli_epi32(forms, 8));
            const __m512i kept =
                _mm512_or_si512(_mm512_maskz_mov_epi32(change, shift_kept),
                                _mm512_maskz_mov_epi32(lanes, _mm512_mask_mov_epi32(lead_kept, pair, pair_kept)));
            const __mmask64 keep = _mm512_test_epi8_mask(kept, kept);
            const uint64_t n = static_cast<uint64_t>(_mm_popcnt_u64(keep));
            _mm512_mask_storeu_epi8(room.place<0, MAX_CHAR_BYTES * ASCII_BLOCK, ASCII_BLOCK>(out),
                                    _bzhi_u64(~uint64_t{0}, static_cast<unsigned>(n)),
                                    _mm512_maskz_compress_epi8(keep, lanes_bytes));
            shifted = (pair & (lanes ^ lanes >> 1)) != 0 ? 1 : 0; // the last lane's kind
            return out + n;
        }

        // For a source's vector loop and its copy of the writer: the shift
        // state and whether pairs are taken, in one word that stays in a
        // register, and back.
        uint32_t vector_state() const { return shifted | (designated() ? 2 : 0); }
        void settle_vector_state(unsigned char *at, uint32_t vstate)
        {
            out = at;
            shifted = vstate & 1;
            forms_below = (vstate & 2) != 0 ? NO_FORM : FORMS_BELOW_PAIRS;
        }

        // Up to 16 BMP values, the first `lanes` (a prefix), from a source's
        // vector loop; wide: some lane is 0x80 or above.  Their write forms
        // (for ASCII the values themselves, else one gather) written up to
        // the first that the engine takes; NUL, with Nul, is a single byte.
        // Returns the lanes written.
        template <bool Nul>
        ICV_TARGET_AVX512 __attribute__((always_inline)) static __mmask16 put_values16_avx512(
            const room_type &room, unsigned char *&at, uint32_t &vstate, __m512i v, __mmask16 lanes, bool wide)
        {
            __m512i forms = v;
            __mmask16 pair = 0, fail;
            if (!wide) {
                // Below 0x80, the upper bytes 0 like the table's entry 0.
                fail = _mm512_mask_cmpeq_epi32_mask(
                    Nul ? _mm512_test_epi32_mask(v, v) : lanes,
                    _mm512_permutexvar_epi8(v, _mm512_load_si512(ISO2022KR_ENGINE_ASCII.bytes)), v);
            } else {
                const __m512i below = _mm512_sub_epi32(v, _mm512_set1_epi32(1));
                // NUL's form is 0 without a look-up before the table;
                // NO_FORM comes out negative (ksx1001.h).
                const __mmask16 look = lanes & _mm512_test_epi32_mask(v, v);
                forms = _mm512_srai_epi32(
                    _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), look, below, uni2inc_index.form, 2), 16);
                pair = _mm512_cmp_epu32_mask(forms, _mm512_set1_epi32(0xFF), _MM_CMPINT_GT);
                fail = _mm512_mask_cmplt_epi32_mask(look, forms, _mm512_setzero_si512()) |
                       (Nul ? 0 : static_cast<__mmask16>(~look)) | (vstate & 2 ? 0 : pair);
            }
            fail &= lanes;
            const __mmask16 ok = fail != 0 ? static_cast<__mmask16>(_blsmsk_u32(fail) >> 1) : lanes;
            if (ok == 0)
                return 0;
            uint32_t shifted = vstate & 1;
            at = put_forms16_avx512(room, at, forms, pair, ok, shifted);
            vstate = (vstate & ~1u) | shifted;
            return ok;
        }

        // ASCII bytes, the first n (at most 64) of b, from a source's
        // vector loop, after SI where SO is in effect, up to the first
        // that the engine takes (SO, SI, ESC, and NUL without Nul); returns
        // the bytes written of b.
        template <bool Nul>
        ICV_TARGET_AVX512 __attribute__((always_inline)) static unsigned
        put_ascii64_avx512(const room_type &room, unsigned char *&at, uint32_t &vstate, __m512i b, unsigned n)
        {
            const uint64_t engine = _mm512_cmpeq_epi8_mask(
                _mm512_permutexvar_epi8(b, _mm512_load_si512(Nul ? ISO2022KR_ENGINE_ASCII_BUT_NUL.bytes
                                                                 : ISO2022KR_ENGINE_ASCII.bytes)),
                b);
            const uint32_t shifted = vstate & 1;
            if ((engine | shifted) == 0 && n == 4 * ASCII_BLOCK) { // a whole window as it is
                _mm512_storeu_si512(room.place<0, 4 * ASCII_BLOCK, 4 * ASCII_BLOCK>(at), b);
                at += 4 * ASCII_BLOCK;
                return n;
            }
            const uint64_t first_engine = _tzcnt_u64(engine);
            const unsigned taken = first_engine < n ? static_cast<unsigned>(first_engine) : n;
            if (taken == 0)
                return 0;
            room.store<0, 4 * ASCII_BLOCK>(at, ASCII_SI);
            _mm512_mask_storeu_epi8(room.place<1, 4 * ASCII_BLOCK, 4 * ASCII_BLOCK>(at, shifted),
                                    _bzhi_u64(~uint64_t{0}, taken), b);
            at += shifted + taken;
            vstate &= ~1u;
            return taken;
        }

        static constexpr size_t AVX2_GROUP = 8;
        // A packed group of eight: the bytes of the first four characters
        // at the front of the low half, of the last four at the front of the
        // high half.
        struct packed_group {
            __m256i bytes;
            uint32_t low, high; // bytes in each half
        };
        // Stores a packed group in two stores of sixteen bytes: past its
        // end, up to twelve bytes that the next group's first store covers.
        // Only where the room holds eight characters after the group's.
        ICV_TARGET_AVX2 static unsigned char *store_group_avx2(const room_type &room, unsigned char *at,
                                                               const packed_group &p)
        {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(room.place<0, 16, 6>(at)), _mm256_castsi256_si128(p.bytes));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(room.place<12, 16, 10>(at, p.low)),
                             _mm256_extracti128_si256(p.bytes, 1));
            return at + p.low + p.high;
        }
        // Stores the last packed group: its bytes only.
        ICV_TARGET_AVX2 static unsigned char *store_last_group_avx2(const room_type &room, unsigned char *at,
                                                                    const packed_group &p)
        {
            unsigned char bytes[32];
            _mm_storeu_si128(reinterpret_cast<__m128i *>(bytes), _mm256_castsi256_si128(p.bytes));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(bytes + p.low), _mm256_extracti128_si256(p.bytes, 1));
            memcpy(room.place<0, MAX_CHAR_BYTES * AVX2_GROUP, AVX2_GROUP>(at), bytes, p.low + p.high);
            return at + p.low + p.high;
        }
        // Groups of eight UCS-4LE values, at most 2 * `groups` (the room
        // holds them): the write forms in one gather, for each character
        // its shift byte and its one or two bytes in a lane of four, packed
        // in each half by a shuffle that the kinds and shift changes of its
        // four characters select.  Sixteen ASCII values are stored as they
        // are.  A group is stored in its two wide stores once the two after
        // it are taken, whose sixteen bytes or more cover what those stores
        // write past it; the last two are stored at the end, the last by its
        // bytes alone.  A group is left to the caller where a value has no
        // form (NUL has one with Nul) or is the stream's first pair; groups
        // counts the groups of eight taken.
        template <bool Nul>
        ICV_TARGET_AVX2 static block_result ucs4_groups_avx2(const unsigned char *in, size_t groups,
                                                             unsigned char *const first, room_type room,
                                                             uint32_t shifted, uint32_t takes)
        {
            const __m256i one = _mm256_set1_epi32(1), high = _mm256_set1_epi32(static_cast<int>(0xFFFF0000u));
            const __m256i non_ascii = _mm256_set1_epi32(static_cast<int>(0xFFFFFF80u));
            const __m256i si = _mm256_set1_epi32(ASCII_SI), single = _mm256_set1_epi32(0xFF);
            const uint32_t pairs_refused = takes != NO_FORM ? 0xFF : 0; // until designated
            const size_t halves = 2 * groups;
            unsigned char *out = first;
            packed_group older{}, newer{}; // taken, not yet stored: `pending` of them, older first
            unsigned pending = 0;
            size_t h = 0;
            while (h != halves) {
                const unsigned char *const at = in + 4 * AVX2_GROUP * h;
                const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at));
                if (halves - h >= 2) {
                    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at + 32));
                    if (_mm256_testz_si256(_mm256_or_si256(a, b), non_ascii)) {
                        // Sixteen ASCII values: as they are, but for SO, SI,
                        // ESC and NUL without Nul; SI in front where SO is in
                        // effect.
                        const __m256i w = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
                        const __m128i v = _mm_packus_epi16(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
                        if (__builtin_expect(_mm_movemask_epi8(iso2022kr_engine_bytes<Nul>(v)) == 0, 1)) {
                            // These sixteen bytes cover what the pending
                            // groups' stores write past them.
                            if (__builtin_expect(pending != 0, 0)) {
                                if (pending == 2)
                                    out = store_group_avx2(room, out, older);
                                out = store_group_avx2(room, out, newer);
                            }
                            pending = 0;
                            room.store<0, 2 * AVX2_GROUP>(out, ASCII_SI);
                            unsigned char *const bytes = room.place<1, 2 * AVX2_GROUP, 2 * AVX2_GROUP>(out, shifted);
                            _mm_storeu_si128(reinterpret_cast<__m128i *>(bytes), v);
                            out += shifted + 2 * AVX2_GROUP;
                            shifted = 0;
                            h += 2;
                            continue;
                        }
                    }
                }
                // 1..U+FFFF: the form of v is the high half of the four bytes
                // at form[v - 1], all in the table (v and v - 1 below
                // 0x10000).  NUL, with Nul, has its form 0 with no load.
                // NO_FORM comes out negative (ksx1001.h).
                const __m256i below = _mm256_sub_epi32(a, one);
                const __m256i bounds = _mm256_or_si256(a, below);
                const int *const table = reinterpret_cast<const int *>(uni2inc_index.form);
                __m256i forms;
                if (_mm256_testz_si256(bounds, high)) {
                    forms = _mm256_srai_epi32(_mm256_i32gather_epi32(table, below, 2), 16);
                } else {
                    const __m256i nul = _mm256_cmpeq_epi32(a, _mm256_setzero_si256());
                    if (!Nul || !_mm256_testz_si256(_mm256_andnot_si256(nul, bounds), high))
                        break;
                    forms =
                        _mm256_srai_epi32(_mm256_mask_i32gather_epi32(_mm256_setzero_si256(), table, below,
                                                                      _mm256_xor_si256(nul, _mm256_set1_epi32(-1)), 2),
                                          16);
                }
                const __m256i pairs = _mm256_cmpgt_epi32(forms, single);
                const uint32_t pair = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(pairs)));
                const uint32_t none = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(forms)));
                if ((none | (pair & pairs_refused)) != 0)
                    break;
                const uint32_t change = (pair ^ (pair << 1 | shifted)) & 0xFF;
                static_assert((ASCII_SI - 1) == ASCII_SO);
                const __m256i lanes = _mm256_or_si256(_mm256_add_epi32(si, pairs), _mm256_slli_epi32(forms, 8));
                const uint32_t low = (change & 0xF) << 4 | (pair & 0xF), upper = (change & 0xF0) | pair >> 4;
                const __m256i masks = _mm256_inserti128_si256(
                    _mm256_castsi128_si256(
                        _mm_load_si128(reinterpret_cast<const __m128i *>(ISO2022KR_PACK_MASKS.mask[low]))),
                    _mm_load_si128(reinterpret_cast<const __m128i *>(ISO2022KR_PACK_MASKS.mask[upper])), 1);
                const packed_group next = {
                    _mm256_shuffle_epi8(lanes, masks), 4 + static_cast<uint32_t>(_mm_popcnt_u32(low)),
                    4 + static_cast<uint32_t>(_mm_popcnt_u32(upper))};
                if (pending == 2)
                    out = store_group_avx2(room, out, older);
                older = newer;
                newer = next;
                pending += pending != 2;
                shifted = pair >> (AVX2_GROUP - 1);
                ++h;
            }
            // The older group's stores go up to 16 - high bytes past it:
            // in two stores where the last group's bytes cover them.
            if (pending == 2)
                out = newer.low + newer.high + older.high >= 2 * AVX2_GROUP
                          ? store_group_avx2(room, out, older)
                          : store_last_group_avx2(room, out, older);
            if (pending != 0)
                out = store_last_group_avx2(room, out, newer);
            return {static_cast<uint64_t>(out - first) << 1 | shifted, h};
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
        return __builtin_expect(((b0 | b1) & 0x80) == 0, 1) ? ksx1001_pair_ucs4(b0, b1) : 0;
    }
    // Whether b is an ASCII byte that may stand between SI and SO; NUL only
    // with Nul (the table's SI row has 0 for it).
    template <bool Nul> static bool si_ascii(uint32_t b)
    {
        return (b < 0x80 && pair2uni_index.ucs4[KSX1001_SI_ROW << 7 | b] != 0) || (Nul && b == 0);
    }
    // NUL tested apart from the other bytes: as plain_iso2022kr_byte<Nul>,
    // reading Korean with 64-byte buffers ran 3% slower.
    template <bool Nul> static bool takes_ascii(uint32_t b) { return plain_iso2022kr_byte(b) || (Nul && b == 0); }

    // One round from a room check: windows of vectors where the level and
    // the writer have them, else pairs and hops, the pairs after them, SI
    // and a byte, ASCII, SO and a pair.
    template <bool Nul, class W> static stretch round(run_cursor &c, W &w)
    {
        typename W::room_type room = w.room();
        if (!room || c.in == c.end)
            return stretch::stop;
#if defined(ICV_X86_BLOCKS)
        // One test of the level a round at the scalar level.
        if (icv_simd_level != simd_level::scalar) {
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
            // A writer that takes ASCII only from these windows: where SI is
            // in effect.
            if constexpr (requires { &W::put_ascii32_avx2; })
                if (icv_simd_level == simd_level::avx2 && room.chars() >= AVX2_WINDOW &&
                    c.left() > static_cast<ptrdiff_t>(AVX2_WINDOW) && (!c.so || requires { &W::put_bmp8_avx2; })) {
                    const read_result r = read_windows_avx2<W>(c.in, c.end, w.out, room, c.so);
                    if (r.read_and_shift >> 1 != 0) {
                        c.in += r.read_and_shift >> 1;
                        c.so = (r.read_and_shift & 1) != 0;
                        w.out += r.written;
                        return stretch::again;
                    }
                }
        }
#endif
        if ((room.chars() >= WINDOW ? pairs_and_hops<Nul, true>(c, room, w) : pairs_and_hops<Nul, false>(c, room, w)) ==
            stretch::stop)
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

    // The characters of a window from its masks, a bit a byte (M: 64 or 32
    // bits): state, SO in effect after each byte, and odd, the prefix XOR
    // of the pair bytes, come from the caller.  Which pair bytes lead; bad,
    // the bytes that end the characters: stops (for the engine), a shift
    // where it is in effect already, SI inside a pair, two shifts together;
    // and the bytes that begin a character before the first of them.  Long
    // ASCII after an SI in the first half goes to the next window.
    template <class M> struct window_masks {
        M lead, bad, chars;
    };
    template <class M> static window_masks<M> window_chars(M state, M odd, M som, M sim, M stops)
    {
        constexpr unsigned BITS = 8 * sizeof(M);
        const M shifts = som | sim, lead = odd & state & ~shifts;
        const M bad = stops | (som & ~state) | (sim & state) | (sim & odd) | (shifts & shifts >> 1);
        const M before = bad != 0 ? static_cast<M>((M{1} << std::countr_zero(bad)) - 1) : ~M{0};
        M chars = (~state & ~shifts & before) | (lead & before >> 1);
        if (const M si_taken = sim & before & chars >> 1; si_taken != 0) {
            const unsigned last_si = BITS - 1 - static_cast<unsigned>(std::countl_zero(si_taken));
            if (last_si < BITS / 2)
                chars &= static_cast<M>((M{1} << (last_si + 2)) - 1);
        }
        return {lead, bad, chars};
    }
    // Bit i of the result: the XOR of bits 0..i of m, by shifts.
    template <class M> static M prefix_xor_bits(M m)
    {
        for (unsigned s = 1; s < 8 * sizeof(M); s *= 2)
            m ^= static_cast<M>(m << s);
        return m;
    }
    // The bytes a window reads up to its character at `last`, the trail
    // of a pair too.
    template <class M> static unsigned read_through(M lead, unsigned last)
    {
        return last + 1 + static_cast<unsigned>(lead >> last & 1);
    }
    static constexpr size_t WINDOW = 64; // the bytes of one of the windows below
#if defined(__SSE2__)
    // Windows of 64 bytes, after a hop from one word to the next and while
    // 64 characters fit, for every x86-64 processor: compares give the
    // shift bytes, a prefix XOR of them the shift state at each byte and of
    // the pair bytes which lead, and each byte gets its table index (a
    // pair's where it leads, else the SI row's with the byte) with no
    // branch on its kind, so that text switching between ASCII and pairs
    // every few characters costs no mispredicted branch a switch.  Values
    // go to a buffer and are written once the window is known clean up to
    // them; the windows stop in front of the first value of 0 (an unmapped
    // pair, ESC, NUL where the run does not take it) and at the first byte
    // that the masks refuse.
    // Fewer shift bytes in a window than three words' make it one Korean
    // word in ASCII text or a few in a run of pairs, where the stretches'
    // branches predict well and the masks cost more than they save.
    static constexpr int WINDOW_SHIFTS = 6;
    template <bool Nul, class W> static void windows(run_cursor &c, typename W::room_type &room, W &w)
    {
        static_assert(W::BMP_VALUES == WINDOW);
        while (room.chars() >= WINDOW && c.left() > static_cast<ptrdiff_t>(WINDOW)) {
            const window_bytes wb = load_window(c.in);
            const uint64_t shifts = wb.som | wb.sim;
            if (std::popcount(shifts) < WINDOW_SHIFTS || wb.high != 0)
                return;
            const uint64_t state = prefix_xor_bits(shifts) ^ (c.so ? ~uint64_t{0} : 0);
            const window_masks<uint64_t> m =
                window_chars<uint64_t>(state, prefix_xor_bits(state & ~shifts), wb.som, wb.sim, 0);
            alignas(16) uint16_t index[WINDOW];
            window_indexes(c.in, m.lead, index);
            uint16_t values[WINDOW];
            size_t n = 0;
            uint32_t zero = 0; // bit 31 set after a value of 0 that is no character
            for (uint64_t left = m.chars; left != 0; left &= left - 1, ++n) {
                const uint32_t at = index[std::countr_zero(left)];
                const uint32_t v = pair2uni_index.ucs4[at];
                values[n] = static_cast<uint16_t>(v);
                zero |= v + (Nul && at == KSX1001_SI_ROW << 7) - 1;
            }
            const size_t taken = zero >> 31 != 0 ? first_zero<Nul>(values, m.chars, m.lead, c.in) : n;
            if (taken == 0)
                return;
            w.put_bmp_values(room, values, taken);
            room.spend(taken);
            const unsigned read = read_through(m.lead, nth_bit(m.chars, taken));
            c.so = (state >> (read - 1) & 1) != 0;
            c.in += read;
            if (taken < n || m.bad != 0)
                return;
        }
    }

    // SO and SI among a window's bytes, a bit a byte, and the bytes above
    // 0x7F (for the engine).
    struct window_bytes {
        uint64_t som, sim, high;
    };
    static window_bytes load_window(const unsigned char *in)
    {
        window_bytes wb{0, 0, 0};
        for (unsigned k = 0; k < WINDOW / 16; ++k) {
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 16 * k));
            const auto bits = [&](__m128i x) { return static_cast<uint64_t>(_mm_movemask_epi8(x)) << 16 * k; };
            wb.som |= bits(_mm_cmpeq_epi8(b, _mm_set1_epi8(ASCII_SO)));
            wb.sim |= bits(_mm_cmpeq_epi8(b, _mm_set1_epi8(ASCII_SI)));
            wb.high |= bits(b);
        }
        return wb;
    }
    // The table index at each byte of a window: lead << 7 | trail where the
    // byte leads a pair, else KSX1001_SI_ROW << 7 | the byte.
    static void window_indexes(const unsigned char *in, uint64_t lead, uint16_t *index)
    {
        const __m128i bit = _mm_set_epi8(-128, 64, 32, 16, 8, 4, 2, 1, -128, 64, 32, 16, 8, 4, 2, 1);
        const __m128i si_row = _mm_set1_epi8(static_cast<char>(KSX1001_SI_ROW));
        for (unsigned k = 0; k < WINDOW / 16; ++k) {
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 16 * k));
            const __m128i nb = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 16 * k + 1));
            // Each lead bit spread to its byte.
            const uint16_t l = static_cast<uint16_t>(lead >> 16 * k);
            const __m128i lanes =
                _mm_unpacklo_epi64(_mm_set1_epi8(static_cast<char>(l)), _mm_set1_epi8(static_cast<char>(l >> 8)));
            const __m128i is_lead = _mm_cmpeq_epi8(_mm_and_si128(lanes, bit), bit);
            const __m128i row = _mm_or_si128(_mm_and_si128(is_lead, b), _mm_andnot_si128(is_lead, si_row));
            const __m128i cell = _mm_or_si128(_mm_and_si128(is_lead, nb), _mm_andnot_si128(is_lead, b));
            const __m128i zero = _mm_setzero_si128();
            const __m128i lo =
                _mm_or_si128(_mm_slli_epi16(_mm_unpacklo_epi8(row, zero), 7), _mm_unpacklo_epi8(cell, zero));
            const __m128i hi =
                _mm_or_si128(_mm_slli_epi16(_mm_unpackhi_epi8(row, zero), 7), _mm_unpackhi_epi8(cell, zero));
            _mm_store_si128(reinterpret_cast<__m128i *>(index + 16 * k), lo);
            _mm_store_si128(reinterpret_cast<__m128i *>(index + 16 * k + 8), hi);
        }
    }
    // The characters before the first value of 0 that is no character
    // (NUL after SI is one where the run takes it).
    template <bool Nul>
    static size_t first_zero(const uint16_t *values, uint64_t chars, uint64_t lead, const unsigned char *in)
    {
        size_t n = 0;
        for (; chars != 0; chars &= chars - 1, ++n) {
            const unsigned i = static_cast<unsigned>(std::countr_zero(chars));
            if (values[n] == 0 && (!Nul || (lead >> i & 1) != 0 || in[i] != 0))
                break;
        }
        return n;
    }
    // The position of the nth (from 1) set bit of bits.
    static unsigned nth_bit(uint64_t bits, size_t nth)
    {
        if (static_cast<size_t>(std::popcount(bits)) == nth)
            return 63 - static_cast<unsigned>(std::countl_zero(bits));
        for (; nth > 1; --nth)
            bits &= bits - 1;
        return static_cast<unsigned>(std::countr_zero(bits));
    }
#endif

#if defined(ICV_X86_BLOCKS)
    static constexpr size_t READ_WINDOW = 64;
    // Bytes read with the shift state after them in the low bit, and bytes
    // written: two registers.
    struct read_result {
        uint64_t read_and_shift;
        uint64_t written;
    };

    // The bytes a window reads once its first `taken` characters are
    // written: up to the last one, its trail too.
    template <class M> ICV_TARGET_BMI static uint64_t window_read(M chars, M lead, uint64_t taken)
    {
        return read_through(lead, static_cast<unsigned>(std::countr_zero(deposit(M{1} << (taken - 1), chars))));
    }
    template <class M> ICV_TARGET_BMI static M deposit(M bits, M mask)
    {
        if constexpr (sizeof(M) == 8)
            return _pdep_u64(bits, mask);
        else
            return _pdep_u32(bits, mask);
    }

    ICV_TARGET_AVX512 static uint64_t prefix_xor(uint64_t m)
    {
        const __m128i x = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(m)), _mm_set1_epi8(-1), 0);
        return static_cast<uint64_t>(_mm_cvtsi128_si64(x));
    }

    struct window_put {
        unsigned char *out;
        uint64_t taken; // characters written, when one was a value of 0
        bool zero;      // a value of 0 ended them
    };

    // A window of 32 pairs, each 16-bit word a lead and its trail, written
    // by the writer's put_pairs16_avx512 where it has one.  Stops after the
    // first value of 0.
    template <class W>
    ICV_TARGET_AVX512 static window_put put_pairs_avx512(const typename W::room_type &room, unsigned char *out,
                                                         __m512i b)
    {
        const __m512i low16 = _mm512_set1_epi32(0xFFFF);
        const __m512i index = _mm512_or_si512(_mm512_slli_epi16(_mm512_and_si512(b, _mm512_set1_epi16(0xFF)), 7),
                                              _mm512_srli_epi16(b, 8));
        const __m256i groups[2] = {_mm512_extracti64x4_epi64(index, 0), _mm512_extracti64x4_epi64(index, 1)};
        uint64_t taken = 0;
        for (const __m256i g : groups) {
            const __m512i v =
                _mm512_and_si512(_mm512_i32gather_epi32(_mm512_cvtepu16_epi32(g), pair2uni_index.ucs4, 2), low16);
            const __mmask16 zeros = _mm512_testn_epi32_mask(v, v);
            const __mmask16 ok = zeros != 0 ? static_cast<__mmask16>(_blsmsk_u32(zeros) >> 1) : 0xFFFF;
            if constexpr (requires { &W::put_pairs16_avx512; })
                out = W::put_pairs16_avx512(room, out, v, ok);
            else
                out = W::put_bmp16_avx512(room, out, v, ok);
            taken += static_cast<uint64_t>(_mm_popcnt_u32(ok));
            if (zeros != 0)
                return {out, taken, true};
        }
        return {out, taken, false};
    }

    // The table indexes of the characters in half h of a window, packed:
    // a pair's, or the SI row's with an ASCII byte.
    ICV_TARGET_AVX512 static __m512i packed_indexes_avx512(__m512i b, __m512i nb, uint64_t chars, uint64_t lead, int h)
    {
        const __m512i si_row = _mm512_set1_epi16(static_cast<short>(KSX1001_SI_ROW << 7));
        const uint32_t hc = static_cast<uint32_t>(chars >> (32 * h)), hl = static_cast<uint32_t>(lead >> (32 * h));
        const __m512i w0 =
            _mm512_cvtepu8_epi16(h == 0 ? _mm512_extracti64x4_epi64(b, 0) : _mm512_extracti64x4_epi64(b, 1));
        const __m512i w1 =
            _mm512_cvtepu8_epi16(h == 0 ? _mm512_extracti64x4_epi64(nb, 0) : _mm512_extracti64x4_epi64(nb, 1));
        const __m512i index =
            _mm512_mask_mov_epi16(_mm512_or_si512(si_row, w0), hl, _mm512_or_si512(_mm512_slli_epi16(w0, 7), w1));
        return _mm512_maskz_compress_epi16(hc, index);
    }

    // The characters of a window (bytes b, each byte's next byte in nb):
    // the table index of each (a pair, or the SI row and an ASCII byte),
    // both halves packed into one sequence, so that 16 characters take one
    // gather however they fall in the halves; a group without a pair needs
    // none.  Stops after the first value of 0.
    template <bool Nul, class W>
    ICV_TARGET_AVX512 static window_put put_window_avx512(const typename W::room_type &room, unsigned char *out,
                                                          __m512i b, __m512i nb, uint64_t chars, uint64_t lead)
    {
        const __m512i low16 = _mm512_set1_epi32(0xFFFF);
        const uint32_t n0 = static_cast<uint32_t>(_mm_popcnt_u32(static_cast<uint32_t>(chars)));
        const uint32_t n = static_cast<uint32_t>(_mm_popcnt_u64(chars));
        __m512i first = packed_indexes_avx512(b, nb, chars, lead, 0), rest = first;
        // The second half's entries moved up behind the first's.
        if (n != n0) {
            const __m512i lane = _mm512_set_epi16(31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,
                                                  14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
            const __m512i second = packed_indexes_avx512(b, nb, chars, lead, 1);
            const short shift = static_cast<short>(n0);
            first = _mm512_mask_permutexvar_epi16(first, ~_bzhi_u32(~0u, n0),
                                                  _mm512_sub_epi16(lane, _mm512_set1_epi16(shift)), second);
            rest = _mm512_permutexvar_epi16(_mm512_add_epi16(lane, _mm512_set1_epi16(static_cast<short>(32 - shift))),
                                            second);
        }
        const __m256i groups[4] = {_mm512_extracti64x4_epi64(first, 0), _mm512_extracti64x4_epi64(first, 1),
                                   _mm512_extracti64x4_epi64(rest, 0), _mm512_extracti64x4_epi64(rest, 1)};
        const uint64_t pairs = _pext_u64(lead, chars);
        uint64_t taken = 0;
        for (uint32_t q = 0; q * ASCII_BLOCK < n; ++q) {
            const __m512i at = _mm512_cvtepu16_epi32(groups[q]);
            const __mmask16 lanes = static_cast<__mmask16>(_bzhi_u32(0xFFFF, n - q * ASCII_BLOCK));
            const bool has_pairs = (pairs >> (q * ASCII_BLOCK) & 0xFFFF) != 0;
            const __m512i v =
                has_pairs
                    ? _mm512_and_si512(_mm512_mask_i32gather_epi32(low16, lanes, at, pair2uni_index.ucs4, 2), low16)
                    : _mm512_and_si512(at, _mm512_set1_epi32(0x7F));
            // NUL, with Nul, reads as 0 from the table and from the bytes.
            const __mmask16 zeros =
                !Nul         ? _mm512_mask_testn_epi32_mask(lanes, v, v)
                : !has_pairs ? 0
                             : _mm512_mask_testn_epi32_mask(
                                   lanes & ~_mm512_cmpeq_epi32_mask(at, _mm512_set1_epi32(KSX1001_SI_ROW << 7)), v, v);
            const __mmask16 ok = zeros != 0 ? static_cast<__mmask16>(_blsmsk_u32(zeros) >> 1) : lanes;
            out = W::put_bmp16_avx512(room, out, v, ok);
            taken += static_cast<uint64_t>(_mm_popcnt_u32(ok));
            if (zeros != 0)
                return {out, taken, true};
        }
        return {out, taken, false};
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
        const __m512i next_byte = _mm512_add_epi8(byte_positions_avx512(), _mm512_set1_epi8(1));
        while (end - in >= static_cast<ptrdiff_t>(READ_WINDOW) && chars_left >= READ_WINDOW) {
            // Ahead of the loads, which wait on each other: mapped files come
            // from memory.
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
            if ((shifts | engine) == 0) { // so: 32 pairs, a lead in each 16-bit word
                const window_put put = put_pairs_avx512<W>(room, out, b);
                out = put.out;
                in += 2 * put.taken;
                chars_left -= put.taken;
                if (put.zero)
                    break;
                continue;
            }
            const uint64_t ascii = so == 0 ? _tzcnt_u64(shifts | engine) : 0;
            if (ascii >= ASCII_BLOCK) {
                out = W::put_ascii64_avx512(room, out, b, static_cast<unsigned>(ascii));
                in += ascii;
                chars_left -= ascii;
                continue;
            }
            // SO in effect after each byte; the prefix XOR of the pair bytes.
            const uint64_t state = prefix_xor(shifts) ^ (0 - so);
            const window_masks<uint64_t> m =
                window_chars(state, prefix_xor(state & ~shifts), som, sim, engine | (Nul ? nul & state : 0));
            const uint64_t lead = m.lead, bad = m.bad, chars = m.chars;
            const __m512i nb = _mm512_permutexvar_epi8(next_byte, b);
            const window_put put = put_window_avx512<Nul, W>(room, out, b, nb, chars, lead);
            out = put.out;
            const bool zero = put.zero;
            // Without a value of 0 every character was taken, and the next
            // window's position comes from the masks, not from the gathers.
            const uint64_t taken = zero ? put.taken : static_cast<uint64_t>(_mm_popcnt_u64(chars));
            if (taken == 0)
                break;
            const uint64_t read = window_read(chars, lead, taken);
            so = state >> (read - 1) & 1;
            in += read;
            chars_left -= taken;
            if (zero || bad != 0)
                break;
        }
        return {static_cast<uint64_t>(in - first) << 1 | so, static_cast<uint64_t>(out - to)};
    }
#endif

#if defined(ICV_X86_BLOCKS)
    static constexpr size_t AVX2_WINDOW = 32;

    // Windows of 32 bytes while 32 characters fit and a byte follows the
    // window: as the windows of 64, with the shift state by a prefix XOR
    // in a register, and each eight bytes' characters packed by a lane
    // permutation, their values looked up by one gather where a pair is
    // among them.  A writer without put_bmp8_avx2 takes the ASCII only.
    template <class W>
    ICV_TARGET_AVX2 static read_result read_windows_avx2(const unsigned char *const first,
                                                         const unsigned char *const end, unsigned char *const to,
                                                         const typename W::room_type room, bool shifted)
    {
        const unsigned char *in = first;
        unsigned char *out = to;
        uint32_t so = shifted ? 1 : 0;
        size_t chars_left = room.chars();
        const __m256i si_row = _mm256_set1_epi32(static_cast<int>(KSX1001_SI_ROW << 7));
        const __m256i lane_bits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
        const __m256i lane_numbers = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        const __m256i low16 = _mm256_set1_epi32(0xFFFF);
        while (end - in > static_cast<ptrdiff_t>(AVX2_WINDOW) && chars_left >= AVX2_WINDOW) {
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
            const uint32_t engine = static_cast<uint32_t>(_mm256_movemask_epi8(
                _mm256_or_si256(_mm256_or_si256(b, _mm256_cmpeq_epi8(b, _mm256_setzero_si256())),
                                _mm256_cmpeq_epi8(b, _mm256_set1_epi8(ASCII_ESC)))));
            const uint32_t som =
                static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, _mm256_set1_epi8(ASCII_SO))));
            const uint32_t sim =
                static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, _mm256_set1_epi8(ASCII_SI))));
            const uint32_t shifts = som | sim;
            if ((shifts | engine | so) == 0) {
                out = W::put_ascii32_avx2(room, out, in, AVX2_WINDOW);
                in += AVX2_WINDOW;
                chars_left -= AVX2_WINDOW;
                continue;
            }
            // Pairs only: the scalar pairs loop reads them faster.
            if ((shifts | engine) == 0)
                break;
            const uint32_t ascii = so == 0 ? _tzcnt_u32(shifts | engine) : 0;
            if (ascii >= ASCII_BLOCK) {
                out = W::put_ascii32_avx2(room, out, in, ascii);
                in += ascii;
                chars_left -= ascii;
                continue;
            }
            if constexpr (!requires { &W::put_bmp8_avx2; }) {
                break;
            } else {
                const uint32_t state = prefix_xor_bits(shifts) ^ (0 - so);
                const window_masks<uint32_t> m =
                    window_chars(state, prefix_xor_bits(state & ~shifts), som, sim, engine);
                const uint32_t lead = m.lead, bad = m.bad, chars = m.chars;
                // The values of each eight bytes' characters, then the
                // stores, whose places depend on the masks only; a value of
                // 0 ends the characters taken at the one before it.
                constexpr unsigned QUARTERS = AVX2_WINDOW / 8;
                __m256i v[QUARTERS];
                uint32_t zeros = 0;
                for (unsigned q = 0; q != QUARTERS; ++q) {
                    const uint32_t qc = chars >> (8 * q) & 0xFF, ql = lead >> (8 * q) & 0xFF;
                    if (qc == 0) {
                        v[q] = _mm256_setzero_si256();
                        continue;
                    }
                    const __m256i w0 =
                        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(in + 8 * q)));
                    const __m256i perm = _mm256_cvtepu8_epi32(
                        _mm_loadl_epi64(reinterpret_cast<const __m128i *>(ISO2022KR_LANE_PACKS.lanes[qc])));
                    if (ql != 0) {
                        const __m256i w1 =
                            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(in + 8 * q + 1)));
                        const __m256i leads =
                            _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(ql)), lane_bits),
                                               lane_bits);
                        const __m256i index = _mm256_blendv_epi8(_mm256_or_si256(si_row, w0),
                                                                 _mm256_or_si256(_mm256_slli_epi32(w0, 7), w1), leads);
                        // Only the lanes packed: the others may hold a byte
                        // for the engine, whose index lies past the table.
                        const __m256i packed =
                            _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(_mm_popcnt_u32(qc))), lane_numbers);
                        v[q] = _mm256_and_si256(
                            _mm256_mask_i32gather_epi32(_mm256_setzero_si256(),
                                                        reinterpret_cast<const int *>(pair2uni_index.ucs4),
                                                        _mm256_permutevar8x32_epi32(index, perm), packed, 2),
                            low16);
                    } else {
                        v[q] = _mm256_permutevar8x32_epi32(w0, perm); // ASCII, all but NUL, SO, SI and ESC
                    }
                    const uint32_t n = static_cast<uint32_t>(_mm_popcnt_u32(qc));
                    zeros |= (static_cast<uint32_t>(_mm256_movemask_ps(
                                  _mm256_castsi256_ps(_mm256_cmpeq_epi32(v[q], _mm256_setzero_si256())))) &
                              _bzhi_u32(0xFF, n))
                             << (8 * q);
                }
                // Positions of the characters packed: the one of each value.
                const uint32_t counts[QUARTERS] = {
                    static_cast<uint32_t>(_mm_popcnt_u32(chars & 0xFF)),
                    static_cast<uint32_t>(_mm_popcnt_u32(chars >> 8 & 0xFF)),
                    static_cast<uint32_t>(_mm_popcnt_u32(chars >> 16 & 0xFF)),
                    static_cast<uint32_t>(_mm_popcnt_u32(chars >> 24)),
                };
                // A branch, not a select: the next window's place depends
                // on the masks only, not on the values looked up.
                uint32_t taken = 0;
                const bool zero = zeros != 0;
                if (__builtin_expect(!zero, 1)) {
                    for (unsigned q = 0; q != QUARTERS; ++q)
                        out = W::put_bmp8_avx2(room, out, v[q], counts[q]);
                    taken = static_cast<uint32_t>(_mm_popcnt_u32(chars));
                } else {
                    for (unsigned q = 0; q != QUARTERS; ++q) {
                        const uint32_t qz = zeros >> (8 * q) & 0xFF;
                        const uint32_t ok = qz != 0 ? _tzcnt_u32(qz) : counts[q];
                        out = W::put_bmp8_avx2(room, out, v[q], ok);
                        taken += ok;
                        if (qz != 0)
                            break;
                    }
                }
                if (taken == 0)
                    break;
                const uint64_t read = window_read(chars, lead, taken);
                so = state >> (read - 1) & 1;
                in += read;
                chars_left -= taken;
                if (zero || bad != 0)
                    break;
            }
        }
        return {static_cast<uint64_t>(in - first) << 1 | so, static_cast<uint64_t>(out - to)};
    }
#endif

    // Pairs, and SI, an ASCII byte (mostly a space between words) and SO
    // with a pair, without leaving the loop: Korean text switches about
    // every three characters.  Ends on the first byte that is neither.
    // Large: the room holds a window's characters or more, and a word after
    // a word goes to the windows, pairs in runs under one bound; the few
    // pairs of a smaller room cost less tested one by one, and the loop
    // without the windows keeps the shift state in a register.
    template <bool Nul, bool Large, class W>
    static stretch pairs_and_hops(run_cursor &c, typename W::room_type &room, W &w)
    {
        if (!c.so)
            return stretch::on;
        // SO is in effect in the loop: a hop that ends early leaves it.
        while (room.chars() >= 2 && c.left() >= 5) {
            if constexpr (Large) {
                // Under the bound that the loop's tests give: each pair takes
                // two bytes and one character.
                const size_t left_pairs = static_cast<size_t>(c.left() - 3) / 2, room_pairs = room.chars() - 1;
                if (!plain_pairs(c, room, w, left_pairs < room_pairs ? left_pairs : room_pairs))
                    return stretch::stop;
                if (room.chars() < 2 || c.left() < 5)
                    break;
            } else if (const uint32_t u = plain_pair(c.in[0], c.in[1]); __builtin_expect(u != 0, 1)) {
                if (!w.put(room, u))
                    return stretch::stop;
                c.in += 2;
                room.spend(1);
                continue;
            }
            const uint32_t b0 = c.in[0], b1 = c.in[1];
            if (b0 != ASCII_SI || !si_ascii<Nul>(b1) || !w.put(room, b1))
                return stretch::on;
            const stretch s = hop<Nul>(c, room, w);
            if (s != stretch::again)
                return s;
                // A word after a word: text that switches often, for windows.
#if defined(__SSE2__)
            if constexpr (Large && requires(const uint16_t *v) { w.put_bmp_values(room, v, size_t{0}); })
                if (windows<Nul>(c, room, w); !c.so)
                    return stretch::on;
#endif
        }
        return stretch::on;
    }

    // At most n plain pairs, which the input and the room hold, up to the
    // first two bytes that are no pair with a character; false where the
    // writer refused one.
    template <class W> static bool plain_pairs(run_cursor &c, typename W::room_type &room, W &w, size_t n)
    {
        const unsigned char *const from = c.in, *const stop = c.in + 2 * n;
        bool taken = true;
        for (; c.in != stop; c.in += 2) {
            const uint32_t u = plain_pair(c.in[0], c.in[1]);
            if (u == 0)
                break;
            if (!w.put(room, u)) {
                taken = false;
                break;
            }
        }
        room.spend(static_cast<size_t>(c.in - from) / 2);
        return taken;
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

    // Pairs up to the room or the first two bytes that are no pair with a
    // character (si_byte then leaves any but SI to the engine).
    template <class W> static stretch pairs(run_cursor &c, typename W::room_type &room, W &w)
    {
        const size_t left_pairs = static_cast<size_t>(c.left()) / 2, room_pairs = room.chars();
        if (!plain_pairs(c, room, w, left_pairs < room_pairs ? left_pairs : room_pairs))
            return stretch::stop;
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
    // one byte, Korean text mostly goes on with SO), four a test while the
    // room and the input hold them, and the rest of the stretch in four
    // more that end with it once a block is behind; else blocks, then byte
    // by byte.  So a long stretch leaves one loop, whatever its length.
    template <bool Nul, class W> static stretch ascii(run_cursor &c, typename W::room_type &room, W &w)
    {
        constexpr size_t BLOCKS4 = 4 * ASCII_BLOCK;
        if (c.in != c.end && c.in[0] != ASCII_SO) {
            bool behind = false; // the block in front of c.in was put by this loop
            while (room.chars() >= BLOCKS4 && c.left() >= static_cast<ptrdiff_t>(BLOCKS4)) {
                if (!plain_iso2022kr_ascii64<Nul>(c.in)) {
                    const size_t n = static_cast<size_t>(std::countr_zero(iso2022kr_ascii64_stops<Nul>(c.in)));
                    if (n < ASCII_BLOCK && !behind)
                        break;
                    if (!w.put_ascii_end(room, c.in, n))
                        return stretch::stop;
                    c.in += n;
                    room.spend(n);
                    return stretch::on;
                }
                for (size_t k = 0; k != 4; ++k) {
                    if (!w.put_ascii_block(room, c.in))
                        return stretch::stop;
                    c.in += ASCII_BLOCK;
                    room.spend(ASCII_BLOCK);
                }
                behind = true;
            }
            while (room.chars() >= ASCII_BLOCK && c.left() >= static_cast<ptrdiff_t>(ASCII_BLOCK) &&
                   plain_iso2022kr_ascii_block<Nul>(c.in) && w.put_ascii_block(room, c.in)) {
                c.in += ASCII_BLOCK;
                room.spend(ASCII_BLOCK);
            }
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
