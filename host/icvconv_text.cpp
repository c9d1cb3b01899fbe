// SPDX-License-Identifier: MIT
#include "icvconv_text.h"

#include <stdio.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>

namespace icvconv {

namespace {

// UTF-8: the bytes that continue a sequence, and the bits each carries.
constexpr unsigned char UTF8_ASCII_LIMIT = 0x80;
constexpr unsigned char CONTINUATION_FIRST = 0x80;
constexpr unsigned char CONTINUATION_LAST = 0xBF;
constexpr unsigned char CONTINUATION_MASK = 0xC0;
constexpr unsigned char CONTINUATION_PAYLOAD = 0x3F;
constexpr unsigned CONTINUATION_BITS = 6;
} // namespace

// The bytes in [p, end) that start no continuation (10xxxxxx), sixteen at
// a time where SSE2 is at hand: each continuation byte adds 1 to its lane,
// and the lanes are summed before one can overflow.
uint64_t utf8_starts(const char *p, const char *end)
{
    uint64_t n = 0;
#ifdef __SSE2__
    constexpr size_t BLOCK = 16;
    constexpr size_t LANE_LIMIT = 255;
    const __m128i mask = _mm_set1_epi8(static_cast<char>(CONTINUATION_MASK));
    const __m128i first = _mm_set1_epi8(static_cast<char>(CONTINUATION_FIRST));
    while (static_cast<size_t>(end - p) >= BLOCK) {
        __m128i lanes = _mm_setzero_si128();
        size_t blocks = std::min(static_cast<size_t>(end - p) / BLOCK, LANE_LIMIT);
        n += blocks * BLOCK;
        for (; blocks > 0; --blocks, p += BLOCK) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(_mm_and_si128(v, mask), first));
        }
        const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        n -= static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
#endif
    for (; p < end; ++p)
        n += (static_cast<unsigned char>(*p) & CONTINUATION_MASK) != CONTINUATION_FIRST;
    return n;
}

// "NI--XX" / "IL--XX" spelling of one byte, as in the module's output.
std::string hex_string(const char *prefix, unsigned char byte)
{
    static const char DIGITS[] = "0123456789ABCDEF";
    return std::string(prefix) + DIGITS[byte >> 4] + DIGITS[byte & 0x0F];
}

// ASCII text as UCS-4LE bytes.
std::string ucs4le_of(const std::string &ascii)
{
    std::string s;
    for (char c : ascii)
        s.append({c, '\0', '\0', '\0'});
    return s;
}

uint32_t ucs4le_value(const char *p)
{
    uint32_t v = 0;
    for (size_t i = 0; i < UCS4_SIZE; ++i)
        v |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
}


std::string code_point_text(uint32_t value)
{
    char buf[16];
    snprintf(buf, sizeof buf, "U+%04X ", static_cast<unsigned>(value));
    return buf;
}

utf8_unit next_utf8_unit(const unsigned char *p, size_t n)
{
    const unsigned char lead = p[0];
    if (lead < UTF8_ASCII_LIMIT)
        return {1, true, lead};
    // The length a lead byte names, and the range of the second byte that
    // keeps out overlong forms, surrogates and values above U+10FFFF.
    size_t length = 0;
    unsigned char second_first = CONTINUATION_FIRST, second_last = CONTINUATION_LAST;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4;
    if (lead == 0xE0)
        second_first = 0xA0;
    else if (lead == 0xED)
        second_last = 0x9F;
    else if (lead == 0xF0)
        second_first = 0x90;
    else if (lead == 0xF4)
        second_last = 0x8F;
    if (length == 0)
        return {1, false, 0};
    uint32_t v = lead & (0x7Fu >> length);
    for (size_t i = 1; i < length; ++i) {
        if (i == n)
            return {0, false, 0};
        const unsigned char b = p[i];
        if (b < (i == 1 ? second_first : CONTINUATION_FIRST) || b > (i == 1 ? second_last : CONTINUATION_LAST))
            return {i, false, 0};
        v = v << CONTINUATION_BITS | (b & CONTINUATION_PAYLOAD);
    }
    return {length, true, v};
}

} // namespace icvconv
