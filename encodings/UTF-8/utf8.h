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

struct utf8_encoding {
    static constexpr const encoding_desc &slots = utf8_slots;
    static constexpr const encoding_desc &desc = utf8_desc;

    // Reads ASCII (16 bytes at a time where they are all ASCII) and the
    // three-byte forms, up to the first bytes that need the engine: NUL
    // where the run does not take it, a byte-order mark, an illegal or cut
    // sequence, a two- or four-byte form, or a value the writer leaves to
    // it; returns the input position reached.  UTF-8 has no state to settle.
    template <class W>
    static const unsigned char *decode_run(conv_state *st, const unsigned char *in, size_t left, W &w)
    {
        return __builtin_expect(runs_take_nul(st), 1) ? take_run<true>(in, left, w) : take_run<false>(in, left, w);
    }

    template <bool Nul, class W> static const unsigned char *take_run(const unsigned char *in, size_t left, W &w)
    {
        const unsigned char *const end = in + left;
        // Groups of 16 bytes while 16 characters fit and the group's last
        // character ends in the input: a block when all are ASCII, else
        // one by one, with no test of the room or the input left.
        for (;;) {
            const typename W::room_type room = w.room();
            if (room.chars() < ASCII_BLOCK || end - in < static_cast<ptrdiff_t>(ASCII_BLOCK + 2))
                break;
            if (ascii_block<Nul>(in) && w.put_ascii_block(room, in)) {
                in += ASCII_BLOCK;
                continue;
            }
            for (const unsigned char *const group_end = in + ASCII_BLOCK; in < group_end;)
                if (!take<Nul>(in, room, w))
                    return in;
        }
        // The last characters before the output fills or the input ends.
        for (typename W::room_type room = w.room(); in != end && room && (in[0] < UTF8_ASCII_LIMIT || end - in >= 3);
             room = w.room())
            if (!take<Nul>(in, room, w))
                break;
        return in;
    }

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
#if defined(ICV_X86_BLOCKS)
        // The values of the first lanes (of 16), BMP characters each: one to
        // three bytes in a lane of four, packed by a compress.
        ICV_TARGET_AVX512 static unsigned char *put_bmp16_avx512(const room_type &room, unsigned char *at, __m512i v,
                                                                 __mmask16 lanes)
        {
            const __m512i low6 = _mm512_set1_epi32(UTF8_CONTINUATION_PAYLOAD);
            const __m512i cont = _mm512_set1_epi32(UTF8_CONTINUATION_FIRST);
            const __mmask16 one = _mm512_cmp_epu32_mask(v, _mm512_set1_epi32(UTF8_ASCII_LIMIT), _MM_CMPINT_LT);
            const __mmask16 two = _mm512_cmp_epu32_mask(v, _mm512_set1_epi32(0x800), _MM_CMPINT_LT) & ~one;
            const __m512i last = _mm512_or_si512(cont, _mm512_and_si512(v, low6));
            const __m512i middle = _mm512_or_si512(cont, _mm512_and_si512(_mm512_srli_epi32(v, 6), low6));
            // Byte 0: the lead; bytes 1 and 2: the continuations.
            __m512i lanes_bytes =
                _mm512_or_si512(_mm512_or_si512(_mm512_set1_epi32(0xE0), _mm512_srli_epi32(v, 12)),
                                _mm512_or_si512(_mm512_slli_epi32(middle, 8), _mm512_slli_epi32(last, 16)));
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
        // The first n (at most 64) of 64 bytes, ASCII characters each.
        ICV_TARGET_AVX512 static unsigned char *put_ascii64_avx512(const room_type &room, unsigned char *at, __m512i b,
                                                                   unsigned n)
        {
            _mm512_mask_storeu_epi8(room.place<0, 4 * ASCII_BLOCK, 4 * ASCII_BLOCK>(at), _bzhi_u64(~uint64_t{0}, n), b);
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
