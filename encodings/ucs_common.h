/* SPDX-License-Identifier: MIT */
/*
 * Helpers shared by the engine and the encoding modules: the replacement
 * texts, the hexadecimal digit function and the assertion macro.  The texts
 * and ascii_hex_to_int have internal linkage, so every module that includes
 * this header holds its own copy and no symbol escapes the shared object.
 */
#ifndef UCS_COMMON_H
#define UCS_COMMON_H

#include <assert.h>
#include <stdint.h>

#include "text_rules.h"

/* "?": written for a character without identical counterpart. */
static const uint32_t GENERIC_UCS4_NON_ID_CHARS[] = {0x3F};
/* "NI--" and "IL--" as UCS-4 values: prefixes of the hex replacement strings. */
static const uint32_t GENERIC_NON_ID_UCS4_REPLACE_PREFIX[] = {
    NON_ID_HEX_PREFIX[0], NON_ID_HEX_PREFIX[1], NON_ID_HEX_PREFIX[2], NON_ID_HEX_PREFIX[3]};
static const uint32_t GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX[] = {
    ILLEGAL_HEX_PREFIX[0], ILLEGAL_HEX_PREFIX[1], ILLEGAL_HEX_PREFIX[2], ILLEGAL_HEX_PREFIX[3]};
static_assert(sizeof GENERIC_NON_ID_UCS4_REPLACE_PREFIX / sizeof(uint32_t) == HEX_PREFIX_LEN);

/* Value of a hexadecimal digit given as an ASCII code, -1 for anything else. */
static inline int ascii_hex_to_int(uint32_t c) { return hex_digit_value(c); }

/* A broken internal precondition stops the process through the C library's
 * assertion handler with the expression text, in every build type; assert.h
 * declares the handler only without NDEBUG. */
#ifdef __cplusplus
extern "C"
#endif
    void
    __assert_fail(const char *assertion, const char *file, unsigned int line, const char *function) __THROW
    __attribute__((__noreturn__));

#define ICV_ASSERT(expr) ((expr) ? (void)0 : __assert_fail(#expr, __FILE__, __LINE__, __func__))

/* Marks the symbols that the shared object exports; all else is hidden. */
#define ICV_EXPORT __attribute__((visibility("default")))

#endif
