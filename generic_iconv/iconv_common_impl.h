// The module entry points shared by every composition.  A composition
// defines _icv_open by calling icv_open_pair with its two descriptors.
#ifndef ICONV_COMMON_IMPL_H
#define ICONV_COMMON_IMPL_H

#include "generic_iconv.h"

#ifdef __cplusplus
extern "C" {
#endif

ICV_EXPORT extern const int32_t _lib_version;

ICV_EXPORT void *_icv_open(void);
ICV_EXPORT void *_icv_open_attr(int flags, void *reserved);
ICV_EXPORT size_t _icv_iconv(void *cd, char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft);
ICV_EXPORT void _icv_close(void *cd);
ICV_EXPORT int _icv_iconvctl(void *cd, int request, void *arg);
ICV_EXPORT size_t _icv_iconvstr(char *inarray, size_t *inlen, char *outarray, size_t *outlen, int flags);

#ifdef __cplusplus
}
#endif

// The conversion call of this composition: _generic_iconv, or the same loop
// bound at compile time to the composition's two encodings.
size_t icv_convert(conv_state *st, char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft);

// Allocates a zero-filled state on the two encodings and opens the engine;
// (void *)-1 with errno ENOMEM on failure.
void *icv_open_pair(const encoding_desc *from, const encoding_desc *to);

// Control requests of _icv_iconvctl.
enum icv_ctl_request {
    CTL_GET_FLAGS = 1,
    CTL_GET_DROP = 2,
    CTL_GET_TRANSLIT = 3,
    CTL_SET_FLAGS = 4,
    CTL_SET_DROP = 5,
    CTL_SET_TRANSLIT = 6,
    CTL_GET_REPORT = 7,
};

#endif
