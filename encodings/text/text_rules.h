// SPDX-License-Identifier: MIT
// The rules of text that the encodings, the engine, the host and the tests
// share, each written once: the canonical encoding names, the spelling of
// hex strings, UCS-4LE bytes and the shapes of well-formed UTF-8.
#ifndef TEXT_RULES_H
#define TEXT_RULES_H

#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------- names

// The names by which the modules, the core and the host know the encodings.
inline constexpr char ISO2022KR_NAME[] = "ISO2022-KR";
inline constexpr char UTF8_NAME[] = "UTF-8";
inline constexpr char UCS4LE_NAME[] = "UCS-4LE";

// ---------------------------------------------------------------- hex strings

// "NI--XX" for a byte without counterpart, "IL--XX" for an illegal one.
inline constexpr char NON_ID_HEX_PREFIX[] = "NI--";
inline constexpr char ILLEGAL_HEX_PREFIX[] = "IL--";
inline constexpr size_t HEX_PREFIX_LEN = sizeof NON_ID_HEX_PREFIX - 1;
static_assert(sizeof ILLEGAL_HEX_PREFIX == sizeof NON_ID_HEX_PREFIX);
// Digits are written in upper case and read in either.
inline constexpr char HEX_DIGIT_TEXT[] = "0123456789ABCDEF";

constexpr int hex_digit_value(uint32_t c)
{
    if (c >= '0' && c <= '9')
        return static_cast<int>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<int>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return static_cast<int>(c - 'a' + 10);
    return -1;
}

// ---------------------------------------------------------------- UCS-4LE

inline constexpr size_t UCS4_SIZE = 4;

// The 32-bit value of four bytes, least significant first.
constexpr uint32_t ucs4le_value(const unsigned char *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint32_t ucs4le_value(const char *p) { return ucs4le_value(reinterpret_cast<const unsigned char *>(p)); }

// ---------------------------------------------------------------- UTF-8

inline constexpr unsigned char UTF8_CONTINUATION_FIRST = 0x80;
inline constexpr unsigned char UTF8_CONTINUATION_LAST = 0xBF;
inline constexpr unsigned char UTF8_CONTINUATION_MASK = 0xC0;
inline constexpr unsigned char UTF8_CONTINUATION_PAYLOAD = 0x3F;
inline constexpr unsigned UTF8_CONTINUATION_BITS = 6;
inline constexpr uint32_t UTF8_ASCII_LIMIT = 0x80;

// The bytes of one sequence and the range its second byte must lie in;
// the later bytes are plain continuation bytes.
struct utf8_shape {
    unsigned char length; // 0: no sequence starts with this byte
    unsigned char second_first;
    unsigned char second_last;
};

// Well-formed byte sequences: each lead byte names the length, and the
// ranges of the second byte keep out overlong forms (E0, F0), surrogates
// (ED) and values above U+10FFFF (F4).
constexpr utf8_shape utf8_shape_rule(unsigned lead)
{
    if (lead >= 0xC2 && lead <= 0xDF)
        return {2, UTF8_CONTINUATION_FIRST, UTF8_CONTINUATION_LAST};
    if (lead == 0xE0)
        return {3, 0xA0, UTF8_CONTINUATION_LAST};
    if (lead == 0xED)
        return {3, UTF8_CONTINUATION_FIRST, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF)
        return {3, UTF8_CONTINUATION_FIRST, UTF8_CONTINUATION_LAST};
    if (lead == 0xF0)
        return {4, 0x90, UTF8_CONTINUATION_LAST};
    if (lead >= 0xF1 && lead <= 0xF3)
        return {4, UTF8_CONTINUATION_FIRST, UTF8_CONTINUATION_LAST};
    if (lead == 0xF4)
        return {4, UTF8_CONTINUATION_FIRST, 0x8F};
    return {0, 0, 0};
}

// The rule of every byte that may lead a sequence (0x80..0xFF), in one probe.
struct utf8_shape_index {
    utf8_shape shape[0x80];
};

constexpr utf8_shape_index make_utf8_shape_index()
{
    utf8_shape_index index{};
    for (unsigned b = 0; b < 0x80; ++b)
        index.shape[b] = utf8_shape_rule(0x80 + b);
    return index;
}

inline constexpr utf8_shape_index UTF8_SHAPES = make_utf8_shape_index();

// The rule of a lead byte >= 0x80.
inline utf8_shape utf8_shape_of(unsigned char lead) { return UTF8_SHAPES.shape[lead - UTF8_ASCII_LIMIT]; }

// Whether byte b may stand at place i (1, 2 or 3) of a sequence of the shape.
inline bool utf8_fits(const utf8_shape &shape, int i, unsigned char b)
{
    const unsigned char first = i == 1 ? shape.second_first : UTF8_CONTINUATION_FIRST;
    const unsigned char last = i == 1 ? shape.second_last : UTF8_CONTINUATION_LAST;
    return static_cast<unsigned char>(b - first) <= last - first;
}

// The payload bits of a lead byte of a sequence of n bytes.
inline uint32_t utf8_lead_payload(unsigned char lead, int n) { return lead & (0x7Fu >> n); }

inline uint32_t utf8_add_continuation(uint32_t v, unsigned char b)
{
    return v << UTF8_CONTINUATION_BITS | (b & UTF8_CONTINUATION_PAYLOAD);
}

// The next piece of UTF-8 input of n > 0 bytes as the UTF-8 reader takes
// it: a well-formed sequence, an illegal one (the longest start of a
// well-formed sequence, or one byte), or, with length 0, the start of a
// sequence that the input ends inside.
struct utf8_unit {
    size_t length = 0;
    bool well_formed = false;
    uint32_t value = 0; // of a well-formed sequence
};

inline utf8_unit next_utf8_unit(const unsigned char *p, size_t n)
{
    if (p[0] < UTF8_ASCII_LIMIT)
        return {1, true, p[0]};
    const utf8_shape shape = utf8_shape_of(p[0]);
    if (shape.length == 0)
        return {1, false, 0};
    uint32_t v = utf8_lead_payload(p[0], shape.length);
    for (int i = 1; i < shape.length; ++i) {
        if (static_cast<size_t>(i) == n)
            return {0, false, 0};
        if (!utf8_fits(shape, i, p[i]))
            return {static_cast<size_t>(i), false, 0};
        v = utf8_add_continuation(v, p[i]);
    }
    return {shape.length, true, v};
}

#endif
