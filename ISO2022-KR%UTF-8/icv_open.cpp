// SPDX-License-Identifier: MIT
// The composition ISO-2022-KR to UTF-8: the engine's loop bound to the two
// encodings.  With both restore flags, hex strings in the input give back
// the bytes they spell.  Everything else comes from iconv_common_impl.
#include "bound_slots.h"
#include "iso2022kr.h"
#include "utf8.h"

using pair = generic_engine::bound_pair<iso2022kr_encoding, utf8_encoding>;
static_assert(generic_engine::bound_slots<iso2022kr_encoding, utf8_encoding>::RUNS, "the run hooks join");

extern "C" ICV_EXPORT void *_icv_open(void) { return pair::open(); }

size_t icv_convert(conv_state *st, char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft)
{
    return pair::convert(st, inbuf, inbytesleft, outbuf, outbytesleft);
}

size_t icv_flush_before_close(conv_state *st, char **outbuf, size_t *outbytesleft)
{
    return pair::flush_before_close(st, outbuf, outbytesleft);
}
