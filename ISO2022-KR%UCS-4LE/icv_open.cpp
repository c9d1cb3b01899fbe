// The composition ISO-2022-KR to UCS-4LE, built from the same parts: the
// ISO-2022-KR reader as source and the UCS-4LE writer as target.
#include "iconv_common_impl.h"

extern "C" ICV_EXPORT void *_icv_open(void)
{
    return icv_open_pair(&iso2022kr_desc, &ucs4le_desc);
}

size_t icv_convert(conv_state *st, char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft)
{
    return _generic_iconv(st, inbuf, inbytesleft, outbuf, outbytesleft);
}
