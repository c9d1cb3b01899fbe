// The slot functions of the UTF-8 encoding, for a composition that binds
// them at compile time; everything else reaches them through utf8_desc.
#ifndef UTF8_H
#define UTF8_H

#include "encoding_common.h"

int read_utf8_char(conv_state *st, const unsigned char *inbuf, uint64_t inbytesleft, uint32_t *inc);
int output_utf8_char(conv_state *st, uint32_t c, unsigned char *out, uint64_t left);
int utf8_inc_to_ucs4(uint32_t *ucs4, uint64_t *ucs4_len, uint32_t inc);
int ucs4_to_utf8_inc(uint32_t *incs, const uint32_t *ucs4, uint64_t ucs4_len);

#endif
