// SPDX-License-Identifier: MIT
// The limit loops of limit_loops.h.  They rely on valid text: every value
// has a write form, every ISO-2022-KR pair a character, and the input holds
// no NUL, no stray shift and no designation but the first.  Words are read
// in the byte order of x86-64; the suite checks the output once.
#include "limit_loops.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "ISO2022-KR/ksx1001.h"
#include "simd_level.h"

namespace limit {
namespace {

constexpr unsigned char SO = ASCII_SO, SI = ASCII_SI;
constexpr unsigned char DESIGNATION[4] = {ASCII_ESC, '$', ')', 'C'};
constexpr uint64_t BYTES_HIGH = 0x8080808080808080u, BYTES_LOW = 0x0101010101010101u;

uint32_t load32(const unsigned char *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint64_t load64(const unsigned char *p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

void store32(unsigned char *p, uint32_t v) { std::memcpy(p, &v, 4); }

// The write form of a UCS-4 value of the text.
uint32_t form_of(uint32_t u) { return uni2inc_index.form[u & 0xFFFF]; }

// Whether eight UCS-4LE values are all below 0x80.
bool ascii8_ucs4(const unsigned char *p)
{
    return ((load64(p) | load64(p + 8) | load64(p + 16) | load64(p + 24)) & 0xFFFFFF80FFFFFF80u) == 0;
}

// Eight UCS-4LE values below 0x80 as bytes.
void pack8_ucs4(const unsigned char *p, unsigned char *o)
{
    for (int k = 0; k < 8; ++k)
        o[k] = p[4 * k];
}

// Whether eight bytes hold no SO and no SI (ASCII text assumed).
bool no_shift8(const unsigned char *p)
{
    const uint64_t x = (load64(p) | BYTES_LOW) ^ (BYTES_LOW * SI);
    return ((x - BYTES_LOW) & ~x & BYTES_HIGH) == 0;
}

// ISO-2022-KR out, one character's write form at a time.
struct iso_writer {
    unsigned char *o;
    uint32_t shifted = 0;
    bool designated = false;

    // The form's one or two bytes, a byte past them stored too.
    void put_bytes(uint32_t f, uint32_t pair)
    {
        const uint16_t two = static_cast<uint16_t>(std::endian::native == std::endian::little || pair ? f : f << 8);
        std::memcpy(o, &two, 2);
        o += 1 + pair;
    }
    // Anywhere: the designation before the first pair.
    void put(uint32_t f)
    {
        const uint32_t pair = f > 0xFF;
        if (pair != shifted) {
            if (pair && !designated) {
                std::memcpy(o, DESIGNATION, 4);
                o += 4;
                designated = true;
            }
            *o++ = static_cast<unsigned char>(SI ^ pair);
            shifted = pair;
        }
        put_bytes(f, pair);
    }
    // Once designated: the shift byte stored always and kept at a change.
    void put_designated(uint32_t f)
    {
        const uint32_t pair = f > 0xFF;
        *o = static_cast<unsigned char>(SI ^ pair);
        o += pair ^ shifted;
        shifted = pair;
        put_bytes(f, pair);
    }
    size_t finish(const unsigned char *first)
    {
        if (shifted)
            *o++ = SI;
        return static_cast<size_t>(o - first);
    }
};

// UCS-4LE out.
struct ucs4_out {
    unsigned char *o;
    void put(uint32_t u)
    {
        store32(o, u);
        o += 4;
    }
    void ascii8(const unsigned char *p)
    {
        for (int k = 0; k < 8; ++k)
            store32(o + 4 * k, p[k]);
        o += 32;
    }
    void put_pair(uint32_t u) { put(u); }
};

// UTF-8 out.
struct utf8_out {
    unsigned char *o;
    void put(uint32_t u)
    {
        if (u < 0x80)
            *o++ = static_cast<unsigned char>(u);
        else
            put_pair(u);
    }
    void ascii8(const unsigned char *p)
    {
        std::memcpy(o, p, 8);
        o += 8;
    }
    // A value of 0x80 or more: two or three bytes, both forms made and one
    // stored.
    void put_pair(uint32_t u)
    {
        const uint32_t three = u >= 0x800;
        const uint32_t b3 = (0xE0 | u >> 12) | (0x80 | (u >> 6 & 0x3F)) << 8 | (0x80 | (u & 0x3F)) << 16;
        const uint32_t b2 = (0xC0 | u >> 6) | (0x80 | (u & 0x3F)) << 8;
        store32(o, three ? b3 : b2);
        o += 2 + three;
    }
};

// The pair's character.
uint32_t pair_value(const unsigned char *p) { return pair2uni_index.ucs4[(p[0] & 0x7F) << 7 | (p[1] & 0x7F)]; }

// ISO-2022-KR in from p with the shift state so: ASCII eight bytes at a time
// up to SO, pairs up to SI, and SI, one byte and SO (a space between Korean
// words) without leaving the pairs.
template <class Out> void read_iso_scalar(const unsigned char *p, const unsigned char *end, bool so, Out &w)
{
    for (;;) {
        if (!so) {
            for (;;) {
                while (end - p >= 8 && no_shift8(p)) {
                    w.ascii8(p);
                    p += 8;
                }
                if (p == end)
                    return;
                const unsigned char b = *p++;
                if (b == SO)
                    break;
                w.put(b);
            }
        }
        for (;;) {
            while (end - p >= 8 && ((p[0] == SI) | (p[2] == SI) | (p[4] == SI) | (p[6] == SI)) == 0) {
                for (int k = 0; k < 8; k += 2)
                    w.put_pair(pair_value(p + k));
                p += 8;
            }
            while (p < end && *p != SI) {
                w.put_pair(pair_value(p));
                p += 2;
            }
            if (end - p < 3 || p[2] != SO || p[1] == SI)
                break;
            w.put(p[1]);
            p += 3;
        }
        if (p == end)
            return;
        ++p;
        so = false;
    }
}

// Past the designation at the start.
const unsigned char *after_designation(const unsigned char *in, size_t len)
{
    return len >= 4 && std::memcmp(in, DESIGNATION, 4) == 0 ? in + 4 : in;
}

// One UTF-8 character (at most three bytes) at p: its value, its length.
uint32_t utf8_value(const unsigned char *p, uint32_t &len)
{
    const uint32_t b0 = p[0], b1 = p[1] & 0x3F, b2 = p[2] & 0x3F;
    const uint32_t three = (b0 & 0x0F) << 12 | b1 << 6 | b2, two = (b0 & 0x1F) << 6 | b1;
    len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : 3;
    return b0 < 0x80 ? b0 : b0 < 0xE0 ? two : three;
}

// The same reading no byte past the character, for the ends of inputs.
uint32_t utf8_value_at_end(const unsigned char *p, uint32_t &len)
{
    const uint32_t b0 = p[0];
    len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : 3;
    if (len == 1)
        return b0;
    if (len == 2)
        return (b0 & 0x1F) << 6 | (p[1] & 0x3F);
    return (b0 & 0x0F) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3F);
}

// UTF-8 from p (a character start) to end, the writer's state as it is.
void write_utf8_tail(const unsigned char *p, const unsigned char *end, iso_writer &w)
{
    while (p < end) {
        uint32_t n;
        w.put(form_of(utf8_value_at_end(p, n)));
        p += n;
    }
}

} // namespace

size_t ucs4_to_iso2022kr_scalar(const unsigned char *in, size_t len, unsigned char *out)
{
    iso_writer w{out};
    const size_t n = len / 4;
    size_t i = 0;
    while (i < n && !w.designated) {
        if (n - i >= 8 && ascii8_ucs4(in + 4 * i)) {
            pack8_ucs4(in + 4 * i, w.o);
            w.o += 8;
            i += 8;
        } else {
            w.put(form_of(load32(in + 4 * i)));
            ++i;
        }
    }
    for (; n - i >= 8; i += 8) {
        const unsigned char *p = in + 4 * i;
        if (!w.shifted && ascii8_ucs4(p)) {
            pack8_ucs4(p, w.o);
            w.o += 8;
            continue;
        }
        for (int k = 0; k < 8; ++k)
            w.put_designated(form_of(load32(p + 4 * k)));
    }
    for (; i < n; ++i)
        w.put(form_of(load32(in + 4 * i)));
    return w.finish(out);
}

size_t iso2022kr_to_ucs4_scalar(const unsigned char *in, size_t len, unsigned char *out)
{
    ucs4_out w{out};
    read_iso_scalar(after_designation(in, len), in + len, false, w);
    return static_cast<size_t>(w.o - out);
}

size_t iso2022kr_to_utf8_scalar(const unsigned char *in, size_t len, unsigned char *out)
{
    utf8_out w{out};
    read_iso_scalar(after_designation(in, len), in + len, false, w);
    return static_cast<size_t>(w.o - out);
}

size_t utf8_to_iso2022kr_scalar(const unsigned char *in, size_t len, unsigned char *out)
{
    iso_writer w{out};
    const unsigned char *p = in, *const end = in + len;
    while (p < end && !w.designated) {
        if (end - p >= 8 && (load64(p) & BYTES_HIGH) == 0) {
            std::memcpy(w.o, p, 8);
            w.o += 8;
            p += 8;
        } else {
            uint32_t n;
            w.put(form_of(utf8_value_at_end(p, n)));
            p += n;
        }
    }
    // Four characters after each check for eight ASCII bytes.
    while (end - p >= 12) {
        if (!w.shifted && (load64(p) & BYTES_HIGH) == 0) {
            std::memcpy(w.o, p, 8);
            w.o += 8;
            p += 8;
            continue;
        }
        for (int k = 0; k < 4; ++k) {
            uint32_t n;
            w.put_designated(form_of(utf8_value(p, n)));
            p += n;
        }
    }
    write_utf8_tail(p, end, w);
    return w.finish(out);
}

#if defined(ICV_X86_BLOCKS)

bool vector_limits_available() { return processor_simd_level() == simd_level::avx512; }

namespace {

constexpr uint64_t LANE_BYTE0 = 0x1111111111111111u, LANE_BYTE1 = 0x2222222222222222u, LANE_BYTE2 = 0x4444444444444444u;

// Up to sixteen write forms (count lanes) after the designation: for each
// lane its shift byte, kept where the kind changes, and its one or two
// bytes, packed by one compress; a whole vector stored.
ICV_TARGET_AVX512 inline unsigned char *put_forms16(unsigned char *o, __m512i forms, __mmask16 lanes, uint32_t &shifted)
{
    const __mmask16 pair = _mm512_mask_cmpgt_epu32_mask(lanes, forms, _mm512_set1_epi32(0xFF));
    const __mmask16 change = static_cast<__mmask16>((pair ^ (pair << 1 | shifted)) & lanes);
    const __m512i bytes = _mm512_or_si512(_mm512_mask_mov_epi32(_mm512_set1_epi32(SI), pair, _mm512_set1_epi32(SO)),
                                          _mm512_slli_epi32(forms, 8));
    const __m512i kept = _mm512_or_si512(_mm512_maskz_mov_epi32(change, _mm512_set1_epi32(0xFF)),
                                         _mm512_mask_mov_epi32(_mm512_maskz_mov_epi32(lanes, _mm512_set1_epi32(0xFF00)),
                                                               pair, _mm512_set1_epi32(0xFFFF00)));
    const uint64_t keep = _mm512_test_epi8_mask(kept, kept);
    const uint64_t n = static_cast<uint64_t>(_mm_popcnt_u64(keep));
    _mm512_mask_storeu_epi8(o, _bzhi_u64(~uint64_t{0}, static_cast<unsigned>(n)),
                            _mm512_maskz_compress_epi8(keep, bytes));
    shifted = (pair >> (31 - __builtin_clz(lanes))) & 1;
    return o + n;
}

// The write forms of sixteen values below 0x10000, none 0: one gather of
// the four bytes in front of each (index 2 * (v - 1)), their high half.
ICV_TARGET_AVX512 inline __m512i gather_forms(__m512i v)
{
    const __m512i below = _mm512_sub_epi32(v, _mm512_set1_epi32(1));
    return _mm512_srli_epi32(_mm512_i32gather_epi32(below, uni2inc_index.form, 2), 16);
}

// The same where mask is set, the value itself (ASCII) elsewhere.
ICV_TARGET_AVX512 inline __m512i gather_forms_masked(__m512i v, __mmask16 mask)
{
    const __m512i below = _mm512_sub_epi32(v, _mm512_set1_epi32(1));
    return _mm512_srli_epi32(_mm512_mask_i32gather_epi32(_mm512_slli_epi32(v, 16), mask, below, uni2inc_index.form, 2),
                             16);
}

// Sixteen UCS-4LE values to bytes.
ICV_TARGET_AVX512 inline void store_ascii16(unsigned char *o, __m512i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(o), _mm512_cvtepi32_epi8(v));
}

ICV_TARGET_AVX512 inline uint64_t prefix_xor(uint64_t m)
{
    const __m128i x = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(m)), _mm_set1_epi8(-1), 0);
    return static_cast<uint64_t>(_mm_cvtsi128_si64(x));
}

// The character of each pair index (lead << 7 | trail) of sixteen lanes
// where mask is set, the lane itself (an ASCII value) elsewhere.
ICV_TARGET_AVX512 inline __m512i pair_values(__m512i at, __mmask16 mask)
{
    if (mask == 0)
        return at;
    return _mm512_and_si512(_mm512_mask_i32gather_epi32(at, mask, at, pair2uni_index.ucs4, 2),
                            _mm512_set1_epi32(0xFFFF));
}

// Sixteen values out as UCS-4LE (count of them kept).
struct ucs4_vec_out {
    unsigned char *o;
    ICV_TARGET_AVX512 void put16(__m512i v, uint32_t count)
    {
        _mm512_storeu_si512(o, v);
        o += 4 * count;
    }
    // The first count of 64 ASCII bytes.
    ICV_TARGET_AVX512 void ascii64(__m512i b, uint64_t count = 64)
    {
        _mm512_storeu_si512(o, _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(b, 0)));
        _mm512_storeu_si512(o + 64, _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(b, 1)));
        _mm512_storeu_si512(o + 128, _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(b, 2)));
        _mm512_storeu_si512(o + 192, _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(b, 3)));
        o += 4 * count;
    }
};

// Sixteen values out as UTF-8: each lane's one to three bytes made in the
// lane and packed by one compress.
struct utf8_vec_out {
    unsigned char *o;
    ICV_TARGET_AVX512 void put16(__m512i v, uint32_t count)
    {
        const __mmask16 lanes = static_cast<__mmask16>(_bzhi_u32(0xFFFF, count));
        const __mmask16 two = _mm512_cmpge_epu32_mask(v, _mm512_set1_epi32(0x80));
        const __mmask16 three = _mm512_cmpge_epu32_mask(v, _mm512_set1_epi32(0x800));
        const __m512i low6 = _mm512_set1_epi32(0x3F);
        const __m512i cont = _mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(v, low6), 8),
                                             _mm512_set1_epi32(0x8000)); // byte 1 of two
        const __m512i b2 = _mm512_or_si512(cont, _mm512_or_si512(_mm512_srli_epi32(v, 6), _mm512_set1_epi32(0xC0)));
        const __m512i b3 =
            _mm512_or_si512(_mm512_or_si512(_mm512_srli_epi32(v, 12), _mm512_set1_epi32(0x8080E0)),
                            _mm512_or_si512(_mm512_and_si512(_mm512_slli_epi32(v, 2), _mm512_set1_epi32(0x3F00)),
                                            _mm512_and_si512(_mm512_slli_epi32(v, 16), _mm512_set1_epi32(0x3F0000))));
        const __m512i bytes = _mm512_mask_mov_epi32(_mm512_mask_mov_epi32(v, two, b2), three, b3);
        const uint64_t keep =
            _pdep_u64(lanes, LANE_BYTE0) | _pdep_u64(two & lanes, LANE_BYTE1) | _pdep_u64(three & lanes, LANE_BYTE2);
        _mm512_storeu_si512(o, _mm512_maskz_compress_epi8(keep, bytes));
        o += _mm_popcnt_u64(keep);
    }
    ICV_TARGET_AVX512 void ascii64(__m512i b, uint64_t count = 64)
    {
        _mm512_storeu_si512(o, b);
        o += count;
    }
};

// Reading ISO-2022-KR in 64-byte windows: compares give SO and SI, a prefix
// XOR of them the shift state at each byte and of the pair bytes which
// lead; the characters' indexes are packed by compresses and the pairs
// looked up by gathers.  A pair whose trail is in the next window is left
// to it.  Returns the shift state at p; the tail goes to the scalar loop.
template <class Out>
ICV_TARGET_AVX512 const unsigned char *read_iso_windows(const unsigned char *p, const unsigned char *end, bool &shifted,
                                                        Out &w)
{
    uint64_t so = shifted;
    const __m512i next_byte = _mm512_add_epi8(byte_positions_avx512(), _mm512_set1_epi8(1));
    const __m512i low7 = _mm512_set1_epi16(0x7F);
    while (end - p >= 64) {
        const __m512i b = _mm512_loadu_si512(p);
        const uint64_t som = _mm512_cmpeq_epi8_mask(b, _mm512_set1_epi8(SO));
        const uint64_t sim = _mm512_cmpeq_epi8_mask(b, _mm512_set1_epi8(SI));
        const uint64_t shifts = som | sim;
        if (shifts == 0) {
            if (so == 0) {
                w.ascii64(b);
            } else { // 32 pairs: index (lead << 7 | trail) from each 16-bit word
                const __m512i at =
                    _mm512_or_si512(_mm512_slli_epi16(_mm512_and_si512(b, low7), 7), _mm512_srli_epi16(b, 8));
                w.put16(pair_values(_mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(at, 0)), 0xFFFF), 16);
                w.put16(pair_values(_mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(at, 1)), 0xFFFF), 16);
            }
            p += 64;
            continue;
        }
        // Long ASCII in front of a shift as it is.
        if (const uint64_t ascii = _tzcnt_u64(shifts); so == 0 && ascii >= 16) {
            w.ascii64(b, ascii);
            p += ascii;
            continue;
        }
        const uint64_t state = prefix_xor(shifts) ^ (0 - so);
        const uint64_t pair_bytes = state & ~shifts, lead = prefix_xor(pair_bytes) & pair_bytes;
        const uint64_t split = lead >> 63;
        uint64_t chars = ((~state & ~shifts) | lead) & ~(split << 63);
        uint64_t read = 64 - split, so_after = split | state >> 63;
        // Long ASCII after the last shift, an SI, goes to the next window.
        if (const unsigned last = 63 - static_cast<unsigned>(__builtin_clzll(shifts)); last < 32 && (sim >> last & 1)) {
            chars &= _bzhi_u64(~uint64_t{0}, last + 1);
            read = last + 1;
            so_after = 0;
        }
        const __m512i nb = _mm512_permutexvar_epi8(next_byte, b);
        for (int h = 0; h != 2; ++h) {
            const uint32_t hc = static_cast<uint32_t>(chars >> (32 * h)), hl = static_cast<uint32_t>(lead >> (32 * h));
            const __m512i w0 =
                _mm512_cvtepu8_epi16(h == 0 ? _mm512_extracti64x4_epi64(b, 0) : _mm512_extracti64x4_epi64(b, 1));
            const __m512i w1 =
                _mm512_cvtepu8_epi16(h == 0 ? _mm512_extracti64x4_epi64(nb, 0) : _mm512_extracti64x4_epi64(nb, 1));
            const __m512i index = _mm512_mask_mov_epi16(w0, hl, _mm512_or_si512(_mm512_slli_epi16(w0, 7), w1));
            const __m512i packed = _mm512_maskz_compress_epi16(hc, index);
            const uint32_t leads = _pext_u32(hl, hc);
            const uint32_t n = static_cast<uint32_t>(_mm_popcnt_u32(hc));
            if (n != 0)
                w.put16(pair_values(_mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(packed, 0)),
                                    static_cast<__mmask16>(leads)),
                        n < 16 ? n : 16);
            if (n > 16)
                w.put16(pair_values(_mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(packed, 1)),
                                    static_cast<__mmask16>(leads >> 16)),
                        n - 16);
        }
        so = so_after;
        p += read;
    }
    shifted = so != 0;
    return p;
}

template <class Out, class VecOut>
ICV_TARGET_AVX512 size_t read_iso_avx512(const unsigned char *in, size_t len, unsigned char *out)
{
    VecOut v{out};
    bool so = false;
    const unsigned char *p = read_iso_windows(after_designation(in, len), in + len, so, v);
    Out w{v.o};
    read_iso_scalar(p, in + len, so, w);
    return static_cast<size_t>(w.o - out);
}

// Sixteen characters of UTF-8 (count of them), the first three bytes of
// each in x0, x1 and x2: their values, their forms (gathered for all but
// ASCII), written.
ICV_TARGET_AVX512 inline unsigned char *utf8_sixteen(unsigned char *o, uint32_t &shifted, __m128i x0, __m128i x1,
                                                     __m128i x2, uint32_t count)
{
    const __m512i low6 = _mm512_set1_epi32(0x3F);
    const __m512i c0 = _mm512_cvtepu8_epi32(x0), c1 = _mm512_and_si512(_mm512_cvtepu8_epi32(x1), low6),
                  c2 = _mm512_and_si512(_mm512_cvtepu8_epi32(x2), low6);
    const __mmask16 lanes = static_cast<__mmask16>(_bzhi_u32(0xFFFF, count));
    const __mmask16 multi = _mm512_mask_cmpge_epu32_mask(lanes, c0, _mm512_set1_epi32(0x80));
    const __mmask16 three = _mm512_cmpge_epu32_mask(c0, _mm512_set1_epi32(0xE0));
    const __m512i v2 = _mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(c0, _mm512_set1_epi32(0x1F)), 6), c1);
    const __m512i v3 = _mm512_or_si512(
        _mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(c0, _mm512_set1_epi32(0x0F)), 12), _mm512_slli_epi32(c1, 6)),
        c2);
    const __m512i v = _mm512_mask_mov_epi32(_mm512_mask_mov_epi32(c0, multi, v2), three, v3);
    const __m512i forms = multi != 0 ? gather_forms_masked(v, multi) : v;
    return put_forms16(o, forms, lanes, shifted);
}

} // namespace

ICV_TARGET_AVX512 size_t ucs4_to_iso2022kr_avx512(const unsigned char *in, size_t len, unsigned char *out)
{
    iso_writer w{out};
    const size_t n = len / 4;
    size_t i = 0;
    const __m512i ascii_limit = _mm512_set1_epi32(0x80);
    // ASCII up to the group of the first pair, which the designation precedes.
    while (!w.designated && n - i >= 16) {
        const __m512i v = _mm512_loadu_si512(in + 4 * i);
        if (_mm512_cmpge_epu32_mask(v, ascii_limit) == 0) {
            store_ascii16(w.o, v);
            w.o += 16;
            i += 16;
            continue;
        }
        for (size_t end = i + 16; i != end; ++i)
            w.put(form_of(load32(in + 4 * i)));
    }
    // The output position and shift state in registers, the writer's only
    // for the scalar code at both ends.
    unsigned char *o = w.o;
    uint32_t shifted = w.shifted;
    while (n - i >= 64) {
        const unsigned char *p = in + 4 * i;
        const __m512i a = _mm512_loadu_si512(p), b = _mm512_loadu_si512(p + 64), c = _mm512_loadu_si512(p + 128),
                      d = _mm512_loadu_si512(p + 192);
        const __m512i all = _mm512_or_si512(_mm512_or_si512(a, b), _mm512_or_si512(c, d));
        if (_mm512_cmpge_epu32_mask(all, ascii_limit) == 0 && shifted == 0) {
            store_ascii16(o, a);
            store_ascii16(o + 16, b);
            store_ascii16(o + 32, c);
            store_ascii16(o + 48, d);
            o += 64;
            i += 64;
            continue;
        }
        const __m512i group[4] = {a, b, c, d};
        for (const __m512i v : group) {
            // A branch on the shift state only in the rare group of ASCII.
            if (_mm512_cmpge_epu32_mask(v, ascii_limit) != 0) {
                o = put_forms16(o, gather_forms(v), 0xFFFF, shifted);
            } else if (shifted == 0) {
                store_ascii16(o, v);
                o += 16;
            } else {
                o = put_forms16(o, v, 0xFFFF, shifted);
            }
        }
        i += 64;
    }
    w.o = o;
    w.shifted = shifted;
    for (; i < n; ++i)
        w.put(form_of(load32(in + 4 * i)));
    return w.finish(out);
}

size_t iso2022kr_to_ucs4_avx512(const unsigned char *in, size_t len, unsigned char *out)
{
    return read_iso_avx512<ucs4_out, ucs4_vec_out>(in, len, out);
}

size_t iso2022kr_to_utf8_avx512(const unsigned char *in, size_t len, unsigned char *out)
{
    return read_iso_avx512<utf8_out, utf8_vec_out>(in, len, out);
}

// UTF-8 in 64-byte windows: ASCII windows as they are; else the character
// starts (bytes not 10xxxxxx) packed by a compress of their positions, the
// first three bytes of each taken by byte permutes, the values made sixteen
// at a time and their forms gathered.  A character that does not end in
// the window is left to the next.
ICV_TARGET_AVX512 size_t utf8_to_iso2022kr_avx512(const unsigned char *in, size_t len, unsigned char *out)
{
    iso_writer w{out};
    const unsigned char *p = in, *const end = in + len;
    while (!w.designated && end - p >= 64) {
        const __m512i b = _mm512_loadu_si512(p);
        if (_mm512_movepi8_mask(b) == 0) {
            _mm512_storeu_si512(w.o, b);
            w.o += 64;
            p += 64;
            continue;
        }
        for (const unsigned char *stop = p + 64; p < stop && !w.designated;) {
            uint32_t n;
            w.put(form_of(utf8_value_at_end(p, n)));
            p += n;
        }
    }
    const __m512i iota = byte_positions_avx512();
    const __m512i one = _mm512_set1_epi8(1), two = _mm512_set1_epi8(2);
    unsigned char *o = w.o;
    uint32_t shifted = w.shifted;
    const bool designated = w.designated;
    while (designated && end - p >= 64) {
        const __m512i b = _mm512_loadu_si512(p);
        const uint64_t high = _mm512_movepi8_mask(b);
        if (high == 0) {
            *o = SI;
            _mm512_storeu_si512(o + shifted, b);
            o += 64 + shifted;
            shifted = 0;
            p += 64;
            continue;
        }
        // Long ASCII in front of the first other byte as it is.
        if (const unsigned ascii = static_cast<unsigned>(_tzcnt_u64(high)); ascii >= 16) {
            *o = SI;
            _mm512_storeu_si512(o + shifted, b);
            o += ascii + shifted;
            shifted = 0;
            p += ascii;
            continue;
        }
        const uint64_t cont = _mm512_cmpeq_epi8_mask(_mm512_and_si512(b, _mm512_set1_epi8(static_cast<char>(0xC0))),
                                                     _mm512_set1_epi8(static_cast<char>(0x80)));
        const uint64_t lead3 = _mm512_cmpge_epu8_mask(b, _mm512_set1_epi8(static_cast<char>(0xE0)));
        const uint64_t lead2 = high & ~cont & ~lead3;
        const uint64_t split = (lead3 & (uint64_t{3} << 62)) | (lead2 & (uint64_t{1} << 63));
        const unsigned taken = split != 0 ? static_cast<unsigned>(_tzcnt_u64(split)) : 64;
        const uint64_t starts = ~cont & _bzhi_u64(~uint64_t{0}, taken);
        const __m512i at = _mm512_maskz_compress_epi8(starts, iota);
        const __m512i b0 = _mm512_permutexvar_epi8(at, b), b1 = _mm512_permutexvar_epi8(_mm512_add_epi8(at, one), b),
                      b2 = _mm512_permutexvar_epi8(_mm512_add_epi8(at, two), b);
        // Whole groups of sixteen where there are more: the rest goes to
        // the next window.
        const uint32_t found = static_cast<uint32_t>(_mm_popcnt_u64(starts));
        const uint32_t chars = found > 16 ? found & ~15u : found;
        const unsigned read =
            chars == found ? taken : static_cast<unsigned>(_tzcnt_u64(_pdep_u64(uint64_t{1} << chars, starts)));
        o = utf8_sixteen(o, shifted, _mm512_extracti32x4_epi32(b0, 0), _mm512_extracti32x4_epi32(b1, 0),
                         _mm512_extracti32x4_epi32(b2, 0), chars < 16 ? chars : 16);
        if (chars > 16)
            o = utf8_sixteen(o, shifted, _mm512_extracti32x4_epi32(b0, 1), _mm512_extracti32x4_epi32(b1, 1),
                             _mm512_extracti32x4_epi32(b2, 1), chars < 32 ? chars - 16 : 16);
        if (chars > 32)
            o = utf8_sixteen(o, shifted, _mm512_extracti32x4_epi32(b0, 2), _mm512_extracti32x4_epi32(b1, 2),
                             _mm512_extracti32x4_epi32(b2, 2), chars < 48 ? chars - 32 : 16);
        if (chars > 48)
            o = utf8_sixteen(o, shifted, _mm512_extracti32x4_epi32(b0, 3), _mm512_extracti32x4_epi32(b1, 3),
                             _mm512_extracti32x4_epi32(b2, 3), chars - 48);
        p += read;
    }
    w.o = o;
    w.shifted = shifted;
    write_utf8_tail(p, end, w);
    return w.finish(out);
}

#else

bool vector_limits_available() { return false; }
size_t ucs4_to_iso2022kr_avx512(const unsigned char *, size_t, unsigned char *) { return 0; }
size_t iso2022kr_to_ucs4_avx512(const unsigned char *, size_t, unsigned char *) { return 0; }
size_t utf8_to_iso2022kr_avx512(const unsigned char *, size_t, unsigned char *) { return 0; }
size_t iso2022kr_to_utf8_avx512(const unsigned char *, size_t, unsigned char *) { return 0; }

#endif

} // namespace limit
