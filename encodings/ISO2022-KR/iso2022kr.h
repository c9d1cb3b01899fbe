// The slot functions of the ISO-2022-KR encoding, for a composition that
// binds them at compile time; everything else reaches them through
// iso2022kr_desc.  The code mapping is declared in ksx1001.h.
#ifndef ISO2022KR_H
#define ISO2022KR_H

#include "encoding_common.h"

int init_iso2022kr_udata(void **udata);
void save_iso2022kr_udata(void *udata);
void restore_iso2022kr_udata(void *udata);
int read_iso2022kr_char(conv_state *st, const unsigned char *inbuf, uint64_t inbytesleft, uint32_t *inc);
int output_iso2022kr_char(conv_state *st, uint32_t inc, unsigned char *out, uint64_t left);
int reset_iso2022kr_shift_state(conv_state *st, unsigned char *out, uint64_t left);

#endif
