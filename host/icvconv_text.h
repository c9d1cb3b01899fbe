// SPDX-License-Identifier: MIT
// What the command spells or counts itself, on the shared rules of text:
// UTF-8 sequence starts, hex strings, UCS-4LE text and code points.
#ifndef ICVCONV_TEXT_H
#define ICVCONV_TEXT_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "text_rules.h"

namespace icvconv {

// The bytes in [p, end) that start no UTF-8 continuation.
uint64_t utf8_starts(const char *p, const char *end);

// "NI--XX" / "IL--XX" spelling of one byte, as in the core's output.
std::string hex_string(const char *prefix, unsigned char byte);

// ASCII text as UCS-4LE bytes.
std::string ucs4le_of(const std::string &ascii);

// "U+XXXX " for a code point.
std::string code_point_text(uint32_t value);

} // namespace icvconv

#endif
