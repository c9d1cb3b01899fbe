// The composition ISO-2022-KR to UTF-8: the ISO-2022-KR reader as source
// and the UTF-8 writer as target.  With both restore flags, hex strings in
// the input give back the bytes they spell.
#include "iconv_common_impl.h"

extern "C" ICV_EXPORT void *_icv_open(void)
{
    return icv_open_pair(&iso2022kr_desc, &utf8_desc);
}

size_t icv_convert(conv_state *st, char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft)
{
    return _generic_iconv(st, inbuf, inbytesleft, outbuf, outbytesleft);
}
