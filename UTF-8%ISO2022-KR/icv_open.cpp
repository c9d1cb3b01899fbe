// The composition UTF-8 to ISO-2022-KR: the UTF-8 reader as source and the
// ISO-2022-KR writer as target.  Hex strings spell the UTF-8 bytes of the
// input.
#include "iconv_common_impl.h"

extern "C" ICV_EXPORT void *_icv_open(void)
{
    return icv_open_pair(&utf8_desc, &iso2022kr_desc);
}

size_t icv_convert(conv_state *st, char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft)
{
    return _generic_iconv(st, inbuf, inbytesleft, outbuf, outbytesleft);
}
