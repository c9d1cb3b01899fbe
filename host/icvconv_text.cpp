// SPDX-License-Identifier: MIT
#include "icvconv_text.h"

#include <stdio.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>

namespace icvconv {

// The bytes in [p, end) that start no continuation (10xxxxxx), sixteen at
// a time where SSE2 is at hand: each continuation byte adds 1 to its lane,
// and the lanes are summed before one can overflow.
uint64_t utf8_starts(const char *p, const char *end)
{
    uint64_t n = 0;
#ifdef __SSE2__
    constexpr size_t BLOCK = 16;
    constexpr size_t LANE_LIMIT = 255;
    const __m128i mask = _mm_set1_epi8(static_cast<char>(UTF8_CONTINUATION_MASK));
    const __m128i first = _mm_set1_epi8(static_cast<char>(UTF8_CONTINUATION_FIRST));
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
        n += (static_cast<unsigned char>(*p) & UTF8_CONTINUATION_MASK) != UTF8_CONTINUATION_FIRST;
    return n;
}

std::string hex_string(const char *prefix, unsigned char byte)
{
    return std::string(prefix) + HEX_DIGIT_TEXT[byte >> 4] + HEX_DIGIT_TEXT[byte & 0x0F];
}

std::string ucs4le_of(const std::string &ascii)
{
    std::string s;
    for (char c : ascii)
        s.append({c, '\0', '\0', '\0'});
    return s;
}

std::string code_point_text(uint32_t value)
{
    char buf[16];
    snprintf(buf, sizeof buf, "U+%04X ", static_cast<unsigned>(value));
    return buf;
}

} // namespace icvconv
