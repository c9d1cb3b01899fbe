// SPDX-License-Identifier: MIT
// Sixteen characters at a time for the ASCII runs: SSE2 where the target
// has it (every x86-64), a scalar loop with the same results elsewhere.
#ifndef ASCII_BLOCK_H
#define ASCII_BLOCK_H

#include <algorithm>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

inline constexpr size_t ASCII_BLOCK = 16;

inline constexpr unsigned char ASCII_SO = 0x0E;
inline constexpr unsigned char ASCII_SI = 0x0F;
inline constexpr unsigned char ASCII_ESC = 0x1B;

// The checks below refuse NUL unless Nul: a run that takes NUL as a
// character (run_contract.h) takes it in blocks too.  With Nul they compare
// with 0x80, which they refuse anyway, where they compared with NUL: the
// same instructions.
template <bool Nul> inline constexpr char refused_nul = Nul ? static_cast<char>(0x80) : 0;

// Packs 16 UCS-4LE values into bytes when each is below 0x80, NUL only with
// Nul; false (bytes undefined) otherwise.
template <bool Nul = false> inline bool pack_ascii_block(const unsigned char *in, unsigned char *bytes)
{
#if defined(__SSE2__)
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 48));
    const __m128i high = _mm_and_si128(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)),
                                       _mm_set1_epi32(static_cast<int>(0xFFFFFF80u)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(high, _mm_setzero_si128())) != 0xFFFF)
        return false;
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(packed, _mm_set1_epi8(refused_nul<Nul>))) != 0)
        return false;
    _mm_storeu_si128(reinterpret_cast<__m128i *>(bytes), packed);
    return true;
#else
    uint32_t any_high = 0;
    bool nul = false;
    for (size_t i = 0; i < ASCII_BLOCK; ++i) {
        const uint32_t v = uint32_t(in[4 * i]) | uint32_t(in[4 * i + 1]) << 8 | uint32_t(in[4 * i + 2]) << 16 |
                           uint32_t(in[4 * i + 3]) << 24;
        any_high |= v & 0xFFFFFF80u;
        nul |= v == 0;
        bytes[i] = static_cast<unsigned char>(v);
    }
    return any_high == 0 && (Nul || !nul);
#endif
}

// Whether 16 bytes are all below 0x80, NUL only with Nul.
template <bool Nul = false> inline bool ascii_block(const unsigned char *bytes)
{
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes));
    return _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(refused_nul<Nul>)), v)) == 0;
#else
    for (size_t i = 0; i < ASCII_BLOCK; ++i)
        if ((!Nul && bytes[i] == 0) || bytes[i] >= 0x80)
            return false;
    return true;
#endif
}

#if defined(__SSE2__)
// 0xFF at each of 16 bytes that ISO-2022-KR carries only by the engine: SO,
// SI, ESC and NUL (but with Nul); bytes >= 0x80 are not tested.
template <bool Nul = false> inline __m128i iso2022kr_engine_bytes(__m128i v)
{
    const __m128i shifts = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(ASCII_SO)),
                                                     _mm_cmpeq_epi8(v, _mm_set1_epi8(ASCII_SI))),
                                        _mm_cmpeq_epi8(v, _mm_set1_epi8(ASCII_ESC)));
    if constexpr (Nul)
        return shifts;
    return _mm_or_si128(shifts, _mm_cmpeq_epi8(v, _mm_setzero_si128()));
}
#endif

// Whether b is ASCII that ISO-2022-KR carries as it is: below 0x80, and
// none of SO, SI, ESC and NUL (but with Nul).
template <bool Nul = false> inline bool plain_iso2022kr_byte(unsigned char b)
{
    return (Nul || b != 0) && b < 0x80 && b != ASCII_SO && b != ASCII_SI && b != ASCII_ESC;
}

// Whether 16 bytes are such ASCII.
template <bool Nul = false> inline bool plain_iso2022kr_ascii_block(const unsigned char *bytes)
{
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes));
    // The sign bit marks bytes >= 0x80.
    return _mm_movemask_epi8(_mm_or_si128(iso2022kr_engine_bytes<Nul>(v), v)) == 0;
#else
    for (size_t i = 0; i < ASCII_BLOCK; ++i)
        if (!plain_iso2022kr_byte<Nul>(bytes[i]))
            return false;
    return true;
#endif
}

// The same for 64 bytes, in one test.
template <bool Nul = false> inline bool plain_iso2022kr_ascii64(const unsigned char *bytes)
{
#if defined(__SSE2__)
    __m128i any = _mm_setzero_si128();
    for (size_t k = 0; k != 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + ASCII_BLOCK * k));
        any = _mm_or_si128(any, _mm_or_si128(iso2022kr_engine_bytes<Nul>(v), v));
    }
    return _mm_movemask_epi8(any) == 0;
#else
    for (size_t k = 0; k != 4; ++k)
        if (!plain_iso2022kr_ascii_block<Nul>(bytes + ASCII_BLOCK * k))
            return false;
    return true;
#endif
}

// A bit for each of 64 bytes that is not such ASCII: where a stretch of it
// ends.
template <bool Nul = false> inline uint64_t iso2022kr_ascii64_stops(const unsigned char *bytes)
{
    uint64_t stops = 0;
#if defined(__SSE2__)
    for (size_t k = 0; k != 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + ASCII_BLOCK * k));
        stops |= static_cast<uint64_t>(_mm_movemask_epi8(_mm_or_si128(iso2022kr_engine_bytes<Nul>(v), v)))
                 << (ASCII_BLOCK * k);
    }
#else
    for (size_t i = 0; i != 4 * ASCII_BLOCK; ++i)
        if (!plain_iso2022kr_byte<Nul>(bytes[i]))
            stops |= uint64_t{1} << i;
#endif
    return stops;
}

// Where block k (of four) of the first n (below 64) of 64 ASCII characters
// starts, so that the four end at the n-th at the latest and together hold
// all n: below 16, each is the block that ends at the n-th and starts over
// characters in front of them, which the writer must have put.
inline ptrdiff_t ascii_end_block(size_t k, size_t n)
{
    return std::min<ptrdiff_t>(static_cast<ptrdiff_t>(ASCII_BLOCK * k), static_cast<ptrdiff_t>(n - ASCII_BLOCK));
}

// Widens 16 bytes to UCS-4LE values.
inline void widen_ascii_block(const unsigned char *bytes, unsigned char *out)
{
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes));
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_unpacklo_epi16(lo, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16), _mm_unpackhi_epi16(lo, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 32), _mm_unpacklo_epi16(hi, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 48), _mm_unpackhi_epi16(hi, zero));
#else
    for (size_t i = 0; i < ASCII_BLOCK; ++i) {
        out[4 * i] = bytes[i];
        out[4 * i + 1] = out[4 * i + 2] = out[4 * i + 3] = 0;
    }
#endif
}

#endif
