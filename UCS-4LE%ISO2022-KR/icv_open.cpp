// The composition UCS-4LE to ISO-2022-KR: binds the two encodings and opens
// the engine on them.  Everything else comes from iconv_common_impl.
#include "iconv_common_impl.h"

extern "C" ICV_EXPORT void *_icv_open(void)
{
    return icv_open_pair(&ucs4le_desc, &iso2022kr_desc);
}
