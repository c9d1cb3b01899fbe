// The slot functions of the UCS-4LE encoding, for a composition that binds
// them at compile time; everything else reaches them through ucs4le_desc.
#ifndef UCS4_H
#define UCS4_H

#include "encoding_common.h"

// The 32-bit value of four bytes, least significant first.
inline uint32_t ucs4le_value(const unsigned char *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

int init_unicode_udata(void **udata);
// What the first read of a stream settles in the udata; for a composition
// that converts characters without the reader.
void settle_ucs4_byte_order(void *udata, const unsigned char *inbuf);
int read_ucs4_char(conv_state *st, const unsigned char *inbuf, uint64_t inbytesleft, uint32_t *inc);
int output_ucs4_char(conv_state *st, uint32_t c, unsigned char *out, uint64_t left);
int dummy_inc_to_ucs4(uint32_t *ucs4, uint64_t *ucs4_len, uint32_t inc);
int dummy_ucs4_to_inc(uint32_t *incs, const uint32_t *ucs4, uint64_t ucs4_len);

#endif
