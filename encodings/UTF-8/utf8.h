// SPDX-License-Identifier: MIT
// The UTF-8 encoding: what its well-formed sequences read as, its slot
// table, from which utf8_desc is built and to
// which a composition binds its loop, and its run hooks.
#ifndef UTF8_H
#define UTF8_H

#include "ascii_block.h"
#include "encoding_common.h"
#include "run_contract.h"
#include "simd_level.h"
#include "text_rules.h"
#include "ucs_common.h"

// What the value of a well-formed sequence reads as.  U+FFFE and U+FFFF are
// well-formed UTF-8 but illegal as UCS-4 input, where they stand for a
// byte-swapped byte-order mark; both readers refuse them, so a text
// converts the same whichever of the two it comes in.
enum class utf8_reading { character, byte_order_mark, illegal };

inline utf8_reading read_utf8_value(uint32_t v)
{
    if (v < 0xFEFF) // most text: one test
        return utf8_reading::character;
    if (v == 0xFEFF)
        return utf8_reading::byte_order_mark;
    if (v == 0xFFFE || v == 0xFFFF)
        return utf8_reading::illegal;
    return utf8_reading::character;
}

// A three-byte form at p (three bytes available) that reads as one
// character, by the reader's rules; 0 otherwise.
inline uint32_t utf8_three_byte_char(const unsigned char *p)
{
    const utf8_shape shape = utf8_shape_of(p[0]);
    if (shape.length != 3 || !utf8_fits(shape, 1, p[1]) || !utf8_fits(shape, 2, p[2]))
        return 0;
    const uint32_t v = utf8_add_continuation(utf8_add_continuation(utf8_lead_payload(p[0], 3), p[1]), p[2]);
    return read_utf8_value(v) == utf8_reading::character ? v : 0;
}

int read_utf8_char(conv_state *st, const unsigned char *inbuf, uint64_t inbytesleft, uint32_t *inc);
int output_utf8_char(conv_state *st, uint32_t c, unsigned char *out, uint64_t left);
int utf8_inc_to_ucs4(uint32_t *ucs4, uint64_t *ucs4_len, uint32_t inc);
int ucs4_to_utf8_inc(uint32_t *incs, const uint32_t *ucs4, uint64_t ucs4_len);

constexpr encoding_desc utf8_slots = {
    GENERIC_UCS4_NON_ID_CHARS,
    sizeof GENERIC_UCS4_NON_ID_CHARS,
    GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    sizeof GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
    sizeof GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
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

#if defined(ICV_X86_BLOCKS)
// The permutation that packs bytes 0, 1 and 2 of each lane of four to the
// front: sixteen three-byte forms made in their lanes.
struct utf8_three_of_four {
    unsigned char index[64];
};
constexpr utf8_three_of_four make_utf8_three_of_four()
{
    utf8_three_of_four t{};
    for (unsigned j = 0; j != 48; ++j)
        t.index[j] = static_cast<unsigned char>(4 * (j / 3) + j % 3);
    return t;
}
alignas(64) inline constexpr utf8_three_of_four UTF8_THREE_OF_FOUR = make_utf8_three_of_four();
#endif

struct utf8_encoding {
    static constexpr const encoding_desc &slots = utf8_slots;
    static constexpr const encoding_desc &desc = utf8_desc;

    // Reads ASCII (16 bytes at a time where they are all ASCII) and the
    // three-byte forms, up to the first bytes that need the engine: NUL
    // where the run does not take it, a byte-order mark, an illegal or cut
    // sequence, a two- or four-byte form, or a value the writer leaves to
    // it; returns the input position reached.  UTF-8 has no state to settle.
    // Windows of vectors where the level and the writer have them and the
    // input and the room hold a few.
    template <class W>
    static const unsigned char *decode_run(conv_state *st, const unsigned char *in, size_t left, W &w)
    {
        return __builtin_expect(runs_take_nul(st), 1) ? run<true>(in, left, w) : run<false>(in, left, w);
    }

    template <bool Nul, class W> static const unsigned char *run(const unsigned char *in, size_t left, W &w)
    {
#if defined(ICV_X86_BLOCKS)
        if constexpr (requires { &W::template put_values16_avx512<true>; })
            if (icv_simd_level == simd_level::avx512 && left > 2 * WINDOW && w.room().chars() >= 2 * WINDOW) {
                // A window's bytes in the plain groups first: a short run,
                // as between characters that the engine takes, ends in them
                // and would gain nothing from the windows.
                const unsigned char *const from = take_run<false, Nul>(in, WINDOW, w);
                if (from - in < static_cast<ptrdiff_t>(WINDOW - 2))
                    return from;
                const windows_run r = take_run_windows<Nul>(from, left - static_cast<size_t>(from - in), w);
                w.settle_vector_state(r.out, r.vstate);
                return r.in;
            }
#endif
        return take_run<false, Nul>(in, left, w);
    }

#if defined(ICV_X86_BLOCKS)
    // Where a run with windows ended: the input and output positions and
    // the writer's vector state.
    struct windows_run {
        const unsigned char *in;
        unsigned char *out;
        uint32_t vstate;
    };
    // Out of line, on a copy of the writer: the writer of the plain loop
    // stays in registers (its address taken, it would not), and the plain
    // loop is the one it was without the windows.
    template <bool Nul, class W>
    __attribute__((noinline)) static windows_run take_run_windows(const unsigned char *in, size_t left, W local)
    {
        in = take_run<true, Nul>(in, left, local);
        return {in, reinterpret_cast<unsigned char *>(local.end()), local.vector_state()};
    }
#endif

    template <bool Windows, bool Nul, class W>
    static const unsigned char *take_run(const unsigned char *in, size_t left, W &w)
    {
        const unsigned char *const end = in + left;
        // Groups of 16 bytes while 16 characters fit and the group's last
        // character ends in the input: a block when all are ASCII, else
        // one by one, with no test of the room or the input left.
        for (;;) {
            const typename W::room_type room = w.room();
            if (room.chars() < ASCII_BLOCK || end - in < static_cast<ptrdiff_t>(ASCII_BLOCK + 2))
                break;
#if defined(ICV_X86_BLOCKS)
            if constexpr (Windows)
                if (room.chars() >= WINDOW && end - in >= static_cast<ptrdiff_t>(WINDOW)) {
                    unsigned char *const at = reinterpret_cast<unsigned char *>(w.end());
                    const window_result r = windows_avx512<Nul, W>(in, end, at, room, w.vector_state());
                    if (r.in != in) {
                        in = r.in;
                        w.settle_vector_state(at + (r.written_and_state >> 8),
                                              static_cast<uint32_t>(r.written_and_state & 0xFF));
                        continue;
                    }
                }
#endif
            if (ascii_block<Nul>(in) && w.put_ascii_block(room, in)) {
                in += ASCII_BLOCK;
                continue;
            }
            for (const unsigned char *const group_end = in + ASCII_BLOCK; in < group_end;)
                if (!take<Nul>(in, room, w))
                    return in;
        }
        // The last characters before the output fills or the input ends,
        // each with the writer's test of its own bytes, so that the run
        // fills the output as the engine would.
        while (in != end && (in[0] < UTF8_ASCII_LIMIT || end - in >= 3) && take_checked<Nul>(in, w))
            ;
        return in;
    }
    // The character at in, as take() has it, with the writer's test of the
    // output left.
    template <bool Nul, class W> static bool take_checked(const unsigned char *&in, W &w)
    {
        if (in[0] < UTF8_ASCII_LIMIT) {
            if ((!Nul && in[0] == 0) || !w.put_checked(in[0]))
                return false;
            in += 1;
            return true;
        }
        const uint32_t v = utf8_three_byte_char(in);
        if (v == 0 || !w.put_checked(v))
            return false;
        in += 3;
        return true;
    }

#if defined(ICV_X86_BLOCKS)
    // Whether W refuses surrogates, U+FEFF, U+FFFE and U+FFFF itself.
    template <class W> static constexpr bool refuses_non_characters()
    {
        if constexpr (requires { W::refuses_non_characters; })
            return W::refuses_non_characters;
        return false;
    }

    static constexpr size_t WINDOW = 64;
    // Whether a window of count characters that goes on after them takes
    // whole groups of 16 and leaves the rest to the next window.  A last
    // group costs as much as a whole one: it pays where it is at least half
    // full in a window of fewer than two groups, as in Korean text.  Hangul
    // alone gives 21 characters a window, and mostly ASCII more than two
    // groups, whose rest may begin a stretch of ASCII in the next window.
    static constexpr bool leaves_rest(uint64_t count)
    {
        const uint64_t rest = count % ASCII_BLOCK;
        return count > ASCII_BLOCK && rest != 0 && (rest < ASCII_BLOCK / 2 || count > 2 * ASCII_BLOCK);
    }
    // The input position reached, and bytes written with the writer's
    // vector state in the low byte: two registers.
    struct window_result {
        const unsigned char *in;
        uint64_t written_and_state;
    };

    // Windows of 64 bytes while 64 characters fit.  ASCII up to the next
    // other byte goes to the writer as it is where it is long; else
    // compares give the lead and continuation bytes, the characters that
    // end in the window before the first byte out of place (a two- or
    // four-byte form, a continuation byte where none belongs, a lead cut
    // short), their starts packed by a compress, and each group of 16
    // characters its bytes by a permute and its values, checked as the
    // reader does (no overlong form; no surrogate, U+FEFF, U+FFFE or
    // U+FFFF, unless the writer refuses them itself), to the writer.  A
    // window that goes on after its characters may leave the last of them
    // to the next (leaves_rest); the windows stop at the first character
    // that the scalar code or the engine takes.  Aligned to a cache line,
    // so that its loops lie where they do whatever code comes before it.
    template <bool Nul, class W>
    ICV_TARGET_AVX512 __attribute__((aligned(64))) static window_result
    windows_avx512(const unsigned char *const first, const unsigned char *const end, unsigned char *const to,
                   const typename W::room_type room, uint32_t vstate)
    {
        const unsigned char *in = first;
        unsigned char *out = to;
        size_t chars_left = room.chars();
        const __m512i iota = byte_positions_avx512();
        // Byte j of lane k: the start of character k, plus j.
        const __m512i spread = _mm512_set_epi8(15, 15, 15, 15, 14, 14, 14, 14, 13, 13, 13, 13, 12, 12, 12, 12, 11, 11,
                                               11, 11, 10, 10, 10, 10, 9, 9, 9, 9, 8, 8, 8, 8, 7, 7, 7, 7, 6, 6, 6, 6,
                                               5, 5, 5, 5, 4, 4, 4, 4, 3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0);
        const __m512i place = _mm512_set1_epi32(0x02020100);
        while (end - in >= static_cast<ptrdiff_t>(WINDOW) && chars_left >= WINDOW) {
            const __m512i b = _mm512_loadu_si512(in);
            const uint64_t high = _mm512_movepi8_mask(b);
            const uint64_t ascii = _tzcnt_u64(high);
            if (ascii >= ASCII_BLOCK) {
                const unsigned n =
                    W::template put_ascii64_avx512<Nul>(room, out, vstate, b, static_cast<unsigned>(ascii));
                in += n;
                chars_left -= n;
                if (n != ascii)
                    break;
                continue;
            }
            const uint64_t lead = _mm512_cmpeq_epi8_mask(_mm512_and_si512(b, _mm512_set1_epi8(static_cast<char>(0xF0))),
                                                         _mm512_set1_epi8(static_cast<char>(0xE0)));
            const uint64_t cont =
                _mm512_cmpeq_epi8_mask(_mm512_and_si512(b, _mm512_set1_epi8(static_cast<char>(UTF8_CONTINUATION_MASK))),
                                       _mm512_set1_epi8(static_cast<char>(UTF8_CONTINUATION_FIRST)));
            const uint64_t bad = (high & ~lead & ~cont) | (cont ^ (lead << 1 | lead << 2));
            const uint64_t before = _bzhi_u64(~uint64_t{0}, static_cast<unsigned>(_tzcnt_u64(bad)));
            uint64_t chars = (~high & before) | (lead & before >> 2);
            uint64_t count = static_cast<uint64_t>(_mm_popcnt_u64(chars));
            if (bad == 0 && leaves_rest(count)) {
                count &= ~uint64_t{ASCII_BLOCK - 1};
                chars &=
                    _bzhi_u64(~uint64_t{0}, static_cast<unsigned>(_tzcnt_u64(_pdep_u64(uint64_t{1} << count, chars))));
            }
            const __m512i starts = _mm512_maskz_compress_epi8(chars, iota);
            uint64_t taken = 0;
            bool stop = bad != 0;
            for (uint64_t q = 0; q < count; q += ASCII_BLOCK) {
                const __m512i at = _mm512_add_epi8(
                    _mm512_permutexvar_epi8(_mm512_add_epi8(spread, _mm512_set1_epi8(static_cast<char>(q))), starts),
                    place);
                const __m512i bytes = _mm512_permutexvar_epi8(at, b);
                __mmask16 lanes = static_cast<__mmask16>(_bzhi_u32(0xFFFF, static_cast<unsigned>(count - q)));
                const __mmask16 wide = _mm512_mask_test_epi32_mask(lanes, bytes, _mm512_set1_epi32(0x80));
                __m512i v = _mm512_and_si512(bytes, _mm512_set1_epi32(0x7F));
                if (wide != 0) {
                    const __m512i payload = _mm512_set1_epi32(UTF8_CONTINUATION_PAYLOAD);
                    const __m512i v3 = _mm512_or_si512(
                        _mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(bytes, _mm512_set1_epi32(0x0F)), 12),
                                        _mm512_and_si512(_mm512_srli_epi32(bytes, 2), _mm512_set1_epi32(0xFC0))),
                        _mm512_and_si512(_mm512_srli_epi32(bytes, 16), payload));
                    v = _mm512_mask_mov_epi32(v, wide, v3);
                    __mmask16 refused = _mm512_mask_cmp_epu32_mask(wide, v, _mm512_set1_epi32(0x800), _MM_CMPINT_LT);
                    // A writer that refuses them sees them without a test.
                    if constexpr (!refuses_non_characters<W>())
                        refused |= _mm512_mask_cmpeq_epi32_mask(wide, _mm512_and_si512(v, _mm512_set1_epi32(0xF800)),
                                                                _mm512_set1_epi32(0xD800)) |
                                   _mm512_mask_cmpeq_epi32_mask(wide, v, _mm512_set1_epi32(0xFEFF)) |
                                   _mm512_mask_cmp_epu32_mask(wide, v, _mm512_set1_epi32(0xFFFE), _MM_CMPINT_GE);
                    if (refused != 0) {
                        lanes &= static_cast<__mmask16>(_blsmsk_u32(refused) >> 1);
                        stop = true;
                        if (lanes == 0)
                            break;
                    }
                }
                const __mmask16 ok =
                    W::template put_values16_avx512<Nul>(room, out, vstate, v, lanes, (wide & lanes) != 0);
                taken += static_cast<uint64_t>(_mm_popcnt_u32(ok));
                if (ok != lanes || stop)
                    break;
            }
            if (taken != 0) {
                const uint64_t last = _tzcnt_u64(_pdep_u64(uint64_t{1} << (taken - 1), chars));
                in += last + 1 + 2 * (lead >> last & 1);
                chars_left -= taken;
            }
            if (stop || taken != count)
                break;
        }
        return {in, static_cast<uint64_t>(out - to) << 8 | vstate};
    }
#endif

    // The character at in (an ASCII byte, or three bytes to read) to the
    // writer; false when it needs the engine.
    template <bool Nul, class W> static bool take(const unsigned char *&in, const typename W::room_type &room, W &w)
    {
        if (in[0] < UTF8_ASCII_LIMIT) {
            // NUL tested only where put() refused it, with Nul.
            if ((!Nul && in[0] == 0) || (!w.put(room, in[0]) && !(Nul && in[0] == 0 && w.put_nul(room))))
                return false;
            in += 1;
            return true;
        }
        const uint32_t v = utf8_three_byte_char(in);
        if (v == 0 || !w.put(room, v))
            return false;
        in += 3;
        return true;
    }

    // Writes the shortest forms of values below U+10000; surrogates and
    // longer forms are left to the engine.
    struct run_writer {
        static constexpr size_t MAX_CHAR_BYTES = 3;
        using room_type = run_room<MAX_CHAR_BYTES>;

        unsigned char *out;
        unsigned char *const limit;

        run_writer(conv_state *, char *o, size_t left) : out(reinterpret_cast<unsigned char *>(o)), limit(out + left) {}
        room_type room() const { return room_type::check(static_cast<size_t>(limit - out)); }
        bool put(const room_type &room, uint32_t v)
        {
            if (v < UTF8_ASCII_LIMIT) {
                room.store<0>(out, static_cast<unsigned char>(v));
                out += 1;
                return true;
            }
            if (v < 0x800) {
                room.store<0>(out, static_cast<unsigned char>(0xC0 | v >> UTF8_CONTINUATION_BITS));
                room.store<1>(out, continuation(v));
                out += 2;
                return true;
            }
            if (v >= 0x10000 || (v >= 0xD800 && v <= 0xDFFF))
                return false;
            room.store<0>(out, static_cast<unsigned char>(0xE0 | v >> (2 * UTF8_CONTINUATION_BITS)));
            room.store<1>(out, continuation(v >> UTF8_CONTINUATION_BITS));
            room.store<2>(out, continuation(v));
            out += 3;
            return true;
        }
        bool put_nul(const room_type &room) { return put(room, 0); }
        // Sixteen values below 0x80.
        bool put_ascii_block(const room_type &room, const unsigned char *bytes)
        {
            memcpy(room.place<0, ASCII_BLOCK, ASCII_BLOCK>(out), bytes, ASCII_BLOCK);
            out += ASCII_BLOCK;
            return true;
        }
        // The first n (below 64) of 64 ASCII bytes, as the UCS-4LE writer puts
        // them (ascii_end_block).
        bool put_ascii_end(const room_type &room, const unsigned char *bytes, size_t n)
        {
            unsigned char *const p = room.place<0, 4 * ASCII_BLOCK - 1, 4 * ASCII_BLOCK - 1>(out);
            for (size_t k = 0; k != 4; ++k) {
                const ptrdiff_t at = ascii_end_block(k, n);
                memcpy(p + at, bytes + at, ASCII_BLOCK);
            }
            out += n;
            return true;
        }
#if defined(ICV_X86_BLOCKS)
        // The values of the first lanes (of 16), BMP characters each: one to
        // three bytes in a lane of four, packed by a compress.
        ICV_TARGET_AVX512 static unsigned char *put_bmp16_avx512(const room_type &room, unsigned char *at, __m512i v,
                                                                 __mmask16 lanes)
        {
            const __mmask16 one = _mm512_cmp_epu32_mask(v, _mm512_set1_epi32(UTF8_ASCII_LIMIT), _MM_CMPINT_LT);
            const __mmask16 two = _mm512_cmp_epu32_mask(v, _mm512_set1_epi32(0x800), _MM_CMPINT_LT) & ~one;
            const __m512i last = last_bytes_avx512(v);
            __m512i lanes_bytes = three_byte_lanes_avx512(v, last);
            lanes_bytes =
                _mm512_mask_mov_epi32(lanes_bytes, two,
                                      _mm512_or_si512(_mm512_or_si512(_mm512_set1_epi32(0xC0), _mm512_srli_epi32(v, 6)),
                                                      _mm512_slli_epi32(last, 8)));
            lanes_bytes = _mm512_mask_mov_epi32(lanes_bytes, one, v);
            const __m512i kept = _mm512_maskz_mov_epi32(
                lanes, _mm512_mask_mov_epi32(_mm512_mask_mov_epi32(_mm512_set1_epi32(0xFFFFFF), two,
                                                                   _mm512_set1_epi32(0xFFFF)),
                                             one, _mm512_set1_epi32(0xFF)));
            const __mmask64 keep = _mm512_test_epi8_mask(kept, kept);
            const unsigned n = static_cast<unsigned>(_mm_popcnt_u64(keep));
            _mm512_mask_storeu_epi8(room.place<0, MAX_CHAR_BYTES * ASCII_BLOCK, ASCII_BLOCK>(at),
                                    _bzhi_u64(~uint64_t{0}, n), _mm512_maskz_compress_epi8(keep, lanes_bytes));
            return at + n;
        }
        // The same for values of pairs, which are most often three-byte
        // forms (Hangul, Hanja): sixteen of them by one fixed permute.
        ICV_TARGET_AVX512 static unsigned char *put_pairs16_avx512(const room_type &room, unsigned char *at, __m512i v,
                                                                   __mmask16 lanes)
        {
            if (lanes != 0xFFFF || _mm512_cmp_epu32_mask(v, _mm512_set1_epi32(0x800), _MM_CMPINT_LT) != 0)
                return put_bmp16_avx512(room, at, v, lanes);
            _mm512_mask_storeu_epi8(room.place<0, MAX_CHAR_BYTES * ASCII_BLOCK, ASCII_BLOCK>(at),
                                    _bzhi_u64(~uint64_t{0}, MAX_CHAR_BYTES * ASCII_BLOCK),
                                    _mm512_permutexvar_epi8(_mm512_load_si512(UTF8_THREE_OF_FOUR.index),
                                                            three_byte_lanes_avx512(v, last_bytes_avx512(v))));
            return at + MAX_CHAR_BYTES * ASCII_BLOCK;
        }
        // The last continuation byte of each value.
        ICV_TARGET_AVX512 static __m512i last_bytes_avx512(__m512i v)
        {
            return _mm512_or_si512(_mm512_set1_epi32(UTF8_CONTINUATION_FIRST),
                                   _mm512_and_si512(v, _mm512_set1_epi32(UTF8_CONTINUATION_PAYLOAD)));
        }
        // Each value's three-byte form in its lane: the lead, then the
        // continuations.
        ICV_TARGET_AVX512 static __m512i three_byte_lanes_avx512(__m512i v, __m512i last)
        {
            const __m512i middle = _mm512_or_si512(
                _mm512_set1_epi32(UTF8_CONTINUATION_FIRST),
                _mm512_and_si512(_mm512_srli_epi32(v, 6), _mm512_set1_epi32(UTF8_CONTINUATION_PAYLOAD)));
            return _mm512_or_si512(_mm512_or_si512(_mm512_set1_epi32(0xE0), _mm512_srli_epi32(v, 12)),
                                   _mm512_or_si512(_mm512_slli_epi32(middle, 8), _mm512_slli_epi32(last, 16)));
        }
        // The first n (at most 64) of 64 bytes, ASCII characters each.
        ICV_TARGET_AVX512 static unsigned char *put_ascii64_avx512(const room_type &room, unsigned char *at, __m512i b,
                                                                   unsigned n)
        {
            _mm512_mask_storeu_epi8(room.place<0, 4 * ASCII_BLOCK, 4 * ASCII_BLOCK>(at), _bzhi_u64(~uint64_t{0}, n), b);
            return at + n;
        }
        // The n (16 to 32) ASCII characters at bytes: two stores of
        // sixteen, the second ending at the last character.
        ICV_TARGET_AVX2 static unsigned char *put_ascii32_avx2(const room_type &room, unsigned char *at,
                                                               const unsigned char *bytes, uint32_t n)
        {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(room.place<0, ASCII_BLOCK, 2 * ASCII_BLOCK>(at)),
                             _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes)));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(room.place<16, ASCII_BLOCK, 2 * ASCII_BLOCK>(at, n - 16)),
                             _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + n - 16)));
            return at + n;
        }
#endif
        char *end() const { return reinterpret_cast<char *>(out); }
        void finish() {}

    private:
        static unsigned char continuation(uint32_t v)
        {
            return static_cast<unsigned char>(UTF8_CONTINUATION_FIRST | (v & UTF8_CONTINUATION_PAYLOAD));
        }
    };
};

#endif
