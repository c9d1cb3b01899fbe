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

/* "?": written for a character without identical counterpart. */
static const uint32_t GENERIC_UCS4_NON_ID_CHARS[] = {0x3F};
/* "NI--" and "IL--": prefixes of the hex replacement strings. */
static const uint32_t GENERIC_NON_ID_UCS4_REPLACE_PREFIX[] = {0x4E, 0x49, 0x2D, 0x2D};
static const uint32_t GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX[] = {0x49, 0x4C, 0x2D, 0x2D};

/* Value of a hexadecimal digit given as an ASCII code, -1 for anything else. */
static inline int ascii_hex_to_int(uint32_t c)
{
    if (c >= 0x30 && c <= 0x39)
        return (int)(c - 0x30);
    if (c >= 0x41 && c <= 0x46)
        return (int)(c - 0x37);
    if (c >= 0x61 && c <= 0x66)
        return (int)(c - 0x57);
    return -1;
}

/* A broken internal precondition stops the process through the C library's
 * assertion handler with the expression text, in every build type; assert.h
 * declares the handler only without NDEBUG. */
#ifdef __cplusplus
extern "C"
#endif
void __assert_fail(const char *assertion, const char *file, unsigned int line, const char *function)
    __THROW __attribute__((__noreturn__));

#define ICV_ASSERT(expr) \
    ((expr) ? (void)0 : __assert_fail(#expr, __FILE__, __LINE__, __func__))

/* Marks the symbols that the shared object exports; all else is hidden. */
#define ICV_EXPORT __attribute__((visibility("default")))

#endif
