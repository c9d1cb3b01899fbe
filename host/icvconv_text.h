// SPDX-License-Identifier: MIT
// The shapes of text that the command looks at itself: UTF-8 units as the
// UTF-8 reader takes them, UCS-4LE values and hex strings.
#ifndef ICVCONV_TEXT_H
#define ICVCONV_TEXT_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace icvconv {

inline constexpr size_t UCS4_SIZE = 4;

// The next piece of UTF-8 input as the UTF-8 reader takes it: a
// well-formed character, an illegal sequence (the longest start of a
// well-formed sequence, or one byte), or, with length 0, the start of a
// character that the input ends inside.
struct utf8_unit {
    size_t length = 0;
    bool character = false;
    uint32_t value = 0; // of a character
};
utf8_unit next_utf8_unit(const unsigned char *p, size_t n);

// The bytes in [p, end) that start no UTF-8 continuation.
uint64_t utf8_starts(const char *p, const char *end);

// "NI--XX" / "IL--XX" spelling of one byte, as in the module's output.
std::string hex_string(const char *prefix, unsigned char byte);

// ASCII text as UCS-4LE bytes, and the value of four UCS-4LE bytes.
std::string ucs4le_of(const std::string &ascii);
uint32_t ucs4le_value(const char *p);

// "U+XXXX " for a code point.
std::string code_point_text(uint32_t value);

} // namespace icvconv

#endif
