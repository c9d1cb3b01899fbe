// SPDX-License-Identifier: MIT
// Limit loops: the fastest loops this suite knows that write the same bytes
// as the modules on valid text, on the modules' own KS X 1001 indexes.  Each
// converts a whole input in one call into a buffer of at least
// limit_output_room(input size) bytes: no error handling, no state kept,
// no output-room checks.  Writing ISO-2022-KR: the designation once before
// the first SO, SO and SI only where the kind changes, SI at the end.
// Reading ISO-2022-KR: the designation at the start, then shifts, ASCII and
// pairs.  Each returns the number of bytes written.
#ifndef LIMIT_LOOPS_H
#define LIMIT_LOOPS_H

#include <cstddef>

namespace limit {

using loop_fn = size_t (*)(const unsigned char *in, size_t len, unsigned char *out);

// Room for the output of any of the loops on len bytes, slack for whole
// vector stores included.
constexpr size_t limit_output_room(size_t len) { return 4 * len + 4096; }

// Plain C++.
size_t ucs4_to_iso2022kr_scalar(const unsigned char *in, size_t len, unsigned char *out);
size_t iso2022kr_to_ucs4_scalar(const unsigned char *in, size_t len, unsigned char *out);
size_t utf8_to_iso2022kr_scalar(const unsigned char *in, size_t len, unsigned char *out);
size_t iso2022kr_to_utf8_scalar(const unsigned char *in, size_t len, unsigned char *out);

// AVX-512 (VBMI2 with BW and VL); only where vector_limits_available().
bool vector_limits_available();
size_t ucs4_to_iso2022kr_avx512(const unsigned char *in, size_t len, unsigned char *out);
size_t iso2022kr_to_ucs4_avx512(const unsigned char *in, size_t len, unsigned char *out);
size_t utf8_to_iso2022kr_avx512(const unsigned char *in, size_t len, unsigned char *out);
size_t iso2022kr_to_utf8_avx512(const unsigned char *in, size_t len, unsigned char *out);

} // namespace limit

#endif
