// SPDX-License-Identifier: MIT
// The composition UCS-4LE to ISO-2022-KR: the engine's loop bound to the two
// encodings.  Everything else comes from iconv_common_impl.
#include "bound_slots.h"
#include "iso2022kr.h"
#include "ucs4.h"

using pair = generic_engine::bound_pair<ucs4le_encoding, iso2022kr_encoding>;
static_assert(generic_engine::bound_slots<ucs4le_encoding, iso2022kr_encoding>::RUNS, "the run hooks join");

extern "C" ICV_EXPORT void *_icv_open(void) { return pair::open(); }

size_t icv_convert(conv_state *st, char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft)
{
    return pair::convert(st, inbuf, inbytesleft, outbuf, outbytesleft);
}

size_t icv_flush_before_close(conv_state *st, char **outbuf, size_t *outbytesleft)
{
    return pair::flush_before_close(st, outbuf, outbytesleft);
}
