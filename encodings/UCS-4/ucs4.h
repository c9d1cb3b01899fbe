// SPDX-License-Identifier: MIT
// The UCS-4LE encoding: its slot table, from which ucs4le_desc is built and
// to which a composition binds its loop, and its run hooks.
#ifndef UCS4_H
#define UCS4_H

#include <bit>

#include "ascii_block.h"
#include "encoding_common.h"
#include "run_contract.h"
#include "simd_level.h"
#include "text_rules.h"
#include "ucs_common.h"

inline constexpr uint32_t UCS4_BYTE_ORDER_MARK = 0xFEFF;

// What a UCS-4 value reads as.
enum class ucs4_reading { character, byte_order_mark, illegal };

inline ucs4_reading read_ucs4_value(uint32_t v)
{
    if (v == UCS4_BYTE_ORDER_MARK)
        return ucs4_reading::byte_order_mark;
    if (v == 0xFFFE || v == 0xFFFF || v > 0x7FFFFFFF || (v >= 0xD800 && v <= 0xDFFF))
        return ucs4_reading::illegal;
    return ucs4_reading::character;
}

// A value that a run takes as it is: a character, and not NUL, which the
// engine treats apart.  Most text lies below the surrogates: one test.
inline bool ucs4_run_value(uint32_t v)
{
    return v - 1 < 0xD7FF || (v != 0 && read_ucs4_value(v) == ucs4_reading::character);
}

int init_unicode_udata(void **udata);
int read_ucs4_char(conv_state *st, const unsigned char *inbuf, uint64_t inbytesleft, uint32_t *inc);
int output_ucs4_char(conv_state *st, uint32_t c, unsigned char *out, uint64_t left);
int dummy_inc_to_ucs4(uint32_t *ucs4, uint64_t *ucs4_len, uint32_t inc);
int dummy_ucs4_to_inc(uint32_t *incs, const uint32_t *ucs4, uint64_t ucs4_len);
// Settles the byte order of the udata as read_ucs4_char and
// output_ucs4_char do on their first call.
void settle_ucs4_byte_order(void *udata);

constexpr encoding_desc ucs4le_slots = {
    GENERIC_UCS4_NON_ID_CHARS,
    sizeof GENERIC_UCS4_NON_ID_CHARS,
    GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    sizeof GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
    sizeof GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
    ascii_hex_to_int,
    init_unicode_udata,
    nullptr, // save_udata: the state does not change once the byte order is settled
    nullptr, // restore_udata
    read_ucs4_char,
    nullptr, // read_wchar
    output_ucs4_char,
    nullptr, // output_wchar
    nullptr, // reset_shift_state: UCS-4 has no shift state
    dummy_inc_to_ucs4,
    dummy_ucs4_to_inc,
};

struct ucs4le_encoding {
    static constexpr const encoding_desc &slots = ucs4le_slots;
    static constexpr const encoding_desc &desc = ucs4le_desc;

    // Reads the characters that a writer's run takes, up to the first that
    // needs the engine (NUL among them where the run does not take it);
    // returns the input position reached.  A run that takes a character
    // settles the byte order, as the reader's first read does.
    template <class W>
    static const unsigned char *decode_run(conv_state *st, const unsigned char *in, size_t left, W &w)
    {
        const unsigned char *const end =
            __builtin_expect(runs_take_nul(st), 1) ? take_run<true>(in, left, w) : take_run<false>(in, left, w);
        if (end != in)
            settle_ucs4_byte_order(st->from_enc_udata);
        return end;
    }

    // A value the run may give the writer: a writer that refuses every
    // value but the characters it has a form for needs no test here but
    // NUL's, where the run does not take NUL.
    template <bool Nul, class W> static bool run_value(uint32_t v)
    {
        if constexpr (requires { W::refuses_non_characters; })
            if (W::refuses_non_characters)
                return Nul || v != 0;
        return ucs4_run_value(v);
    }

    // Chunks of the characters that fit, each checked at once, then the
    // last characters before the output fills, each checked.
    template <bool Nul, class W> static const unsigned char *take_run(const unsigned char *in, size_t left, W &w)
    {
        const unsigned char *const stop = in + left / 4 * 4;
        for (;;) {
            const typename W::room_type room = w.room();
            if (!room || in == stop)
                break;
            const size_t chars = static_cast<size_t>(stop - in) / 4, n = room.chars();
            if (!take_chunk<Nul>(in, in + 4 * (n < chars ? n : chars), room, w))
                return in;
        }
        for (; in != stop; in += 4) {
            const uint32_t v = ucs4le_value(in);
            if (!run_value<Nul, W>(v) || !w.put_checked(v))
                break;
        }
        return in;
    }

    // Groups of 16 up to chunk_end: in vectors where the writer and the
    // processor can and the chunk holds a few groups (a small output room
    // gains nothing from them), else the plain groups.  The level is tested
    // once a chunk, so the plain loop stays as tight as without vectors.
    template <bool Nul, class W>
    static bool take_chunk(const unsigned char *&in, const unsigned char *chunk_end, const typename W::room_type &room,
                           W &w)
    {
        constexpr ptrdiff_t VECTOR_CHUNK = 4 * 4 * 4 * ASCII_BLOCK; // sixteen groups
        if constexpr (requires { w.template take_ucs4_groups<Nul>(in, size_t{}, room); })
            if (icv_simd_level != simd_level::scalar && chunk_end - in >= VECTOR_CHUNK)
                return take_vector_groups<Nul>(in, chunk_end, room, w);
        return take_groups<Nul>(in, chunk_end, room, w);
    }

    // As many groups as the writer takes in vectors, then the plain groups,
    // in turn.
    template <bool Nul, class W>
    static bool take_vector_groups(const unsigned char *&in, const unsigned char *chunk_end,
                                   const typename W::room_type &room, W &w)
    {
        constexpr ptrdiff_t GROUP = 4 * ASCII_BLOCK;
        while (in != chunk_end) {
            if (chunk_end - in >= GROUP) {
                in = w.template take_ucs4_groups<Nul>(in, static_cast<size_t>(chunk_end - in) / GROUP, room);
                if (in == chunk_end)
                    break;
            }
            const unsigned char *const next = chunk_end - in >= GROUP ? in + GROUP : chunk_end;
            if (!take_groups<Nul>(in, next, room, w))
                return false;
        }
        return true;
    }

    // Groups of 16 up to chunk_end: a block when all are ASCII, else one by
    // one, with no test of each character's kind in this loop; false when a
    // character needs the engine.  NUL, where put() refuses it, is tested
    // only where it refused.
    template <bool Nul, class W>
    static bool take_groups(const unsigned char *&in, const unsigned char *chunk_end, const typename W::room_type &room,
                            W &w)
    {
        constexpr ptrdiff_t GROUP = 4 * ASCII_BLOCK;
        while (in != chunk_end) {
            const unsigned char *const group_end = chunk_end - in >= GROUP ? in + GROUP : chunk_end;
            unsigned char bytes[ASCII_BLOCK];
            if (group_end - in == GROUP && pack_ascii_block<Nul>(in, bytes) && w.put_ascii_block(room, bytes)) {
                in = group_end;
                continue;
            }
            for (; in != group_end; in += 4) {
                const uint32_t v = ucs4le_value(in);
                if ((!run_value<Nul, W>(v) || !w.put(room, v)) && !(Nul && v == 0 && w.put_nul(room)))
                    return false;
            }
        }
        return true;
    }

    // Writes characters as UCS-4LE values.
    struct run_writer {
        using room_type = run_room<4>;

        unsigned char *out;
        unsigned char *const limit;
        void *const udata;

        run_writer(conv_state *st, char *o, size_t left)
            : out(reinterpret_cast<unsigned char *>(o)), limit(out + left), udata(st->to_enc_udata)
        {
        }
        room_type room() const { return room_type::check(static_cast<size_t>(limit - out)); }
        bool put(const room_type &room, uint32_t v)
        {
            if constexpr (std::endian::native == std::endian::little) {
                room.store<0>(out, v); // one store
            } else {
                const unsigned char bytes[4] = {
                    static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                    static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
                room.store<0>(out, bytes);
            }
            out += 4;
            return true;
        }
        bool put_nul(const room_type &room) { return put(room, 0); }
        bool put_checked(uint32_t v)
        {
            room_type r = room();
            return r && put(r, v);
        }
        bool put_ascii_block(const room_type &room, const unsigned char *bytes)
        {
            widen_ascii_block(bytes, room.place<0, 4 * ASCII_BLOCK, ASCII_BLOCK>(out));
            out += 4 * ASCII_BLOCK;
            return true;
        }
        // The first n (below 64) of 64 ASCII bytes, in the four blocks of
        // ascii_end_block; below 16, the 16 - n bytes in front of them were
        // the last put.
        bool put_ascii_end(const room_type &room, const unsigned char *bytes, size_t n)
        {
            unsigned char *const p = room.place<0, 4 * (4 * ASCII_BLOCK - 1), 4 * ASCII_BLOCK - 1>(out);
            for (size_t k = 0; k != 4; ++k) {
                const ptrdiff_t at = ascii_end_block(k, n);
                widen_ascii_block(bytes + at, p + 4 * at);
            }
            out += 4 * n;
            return true;
        }
        // The first n of BMP_VALUES values below U+10000, in room for
        // BMP_VALUES characters.
        static constexpr size_t BMP_VALUES = 64;
        void put_bmp_values(const room_type &room, const uint16_t *v, size_t n)
        {
            unsigned char *const p = room.place<0, 4 * BMP_VALUES, BMP_VALUES>(out);
            for (size_t k = 0; k < n; ++k) {
                const unsigned char bytes[4] = {static_cast<unsigned char>(v[k]), static_cast<unsigned char>(v[k] >> 8),
                                                0, 0};
                memcpy(p + 4 * k, bytes, sizeof bytes);
            }
            out += 4 * n;
        }
#if defined(ICV_X86_BLOCKS)
        // The values of the first lanes (of 16), BMP characters each.
        ICV_TARGET_AVX512 static unsigned char *put_bmp16_avx512(const room_type &room, unsigned char *at, __m512i v,
                                                                 __mmask16 lanes)
        {
            _mm512_mask_storeu_epi32(room.place<0, 4 * ASCII_BLOCK, ASCII_BLOCK>(at), lanes, v);
            return at + 4 * _mm_popcnt_u32(lanes);
        }
        // The first n (at most 64) of 64 bytes, ASCII characters each.
        ICV_TARGET_AVX512 static unsigned char *put_ascii64_avx512(const room_type &room, unsigned char *at, __m512i b,
                                                                   unsigned n)
        {
            const uint64_t lanes = _bzhi_u64(~uint64_t{0}, n);
            unsigned char *const p = room.place<0, 16 * ASCII_BLOCK, 4 * ASCII_BLOCK>(at);
            _mm512_mask_storeu_epi32(p, static_cast<__mmask16>(lanes),
                                     _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(b, 0)));
            _mm512_mask_storeu_epi32(p + 64, static_cast<__mmask16>(lanes >> 16),
                                     _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(b, 1)));
            _mm512_mask_storeu_epi32(p + 128, static_cast<__mmask16>(lanes >> 32),
                                     _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(b, 2)));
            _mm512_mask_storeu_epi32(p + 192, static_cast<__mmask16>(lanes >> 48),
                                     _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(b, 3)));
            return at + 4 * n;
        }
        // The values of the first n lanes (of 8), BMP characters each.
        ICV_TARGET_AVX2 static unsigned char *put_bmp8_avx2(const room_type &room, unsigned char *at, __m256i v,
                                                            uint32_t n)
        {
            const __m256i lanes =
                _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
            _mm256_maskstore_epi32(reinterpret_cast<int *>(room.place<0, 32, 8>(at)), lanes, v);
            return at + 4 * n;
        }
        // The n (16 to 32) ASCII characters at bytes: blocks of eight, the
        // last ending at the last character.
        ICV_TARGET_AVX2 static unsigned char *put_ascii32_avx2(const room_type &room, unsigned char *at,
                                                               const unsigned char *bytes, uint32_t n)
        {
            unsigned char *const p = room.place<0, 128, 32>(at);
            for (uint32_t i = 0; i + 8 < n; i += 8)
                _mm256_storeu_si256(
                    reinterpret_cast<__m256i *>(p + 4 * i),
                    _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(bytes + i))));
            _mm256_storeu_si256(
                reinterpret_cast<__m256i *>(room.place<96, 32, 32>(at, 4 * (n - 8))),
                _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(bytes + n - 8))));
            return at + 4 * n;
        }
#endif
        char *end() const { return reinterpret_cast<char *>(out); }
        // Called once characters were written: the byte order is settled
        // as by the writer's first write.
        void finish() { settle_ucs4_byte_order(udata); }
    };
};

#endif
