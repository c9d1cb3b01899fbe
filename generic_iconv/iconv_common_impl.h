// SPDX-License-Identifier: MIT
// The module entry points shared by every composition.  A composition
// defines _icv_open by calling icv_open_pair with its two descriptors.
#ifndef ICONV_COMMON_IMPL_H
#define ICONV_COMMON_IMPL_H

#include <icvhost/icv_abi.h>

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

// The one-shot call's flush: what the conversion call's flush writes, without
// returning the encodings to their initial state, since the descriptor is
// closed next.
size_t icv_flush_before_close(conv_state *st, char **outbuf, size_t *outbytesleft);

// Allocates a zero-filled state on the two encodings and opens the engine;
// (void *)-1 with errno ENOMEM on failure.
void *icv_open_pair(const encoding_desc *from, const encoding_desc *to);

// Control requests of _icv_iconvctl, numbered as hosts know them.
enum icv_ctl_request {
    CTL_GET_FLAGS = ICVHOST_CTL_GET_FLAGS,
    CTL_GET_DROP = ICVHOST_CTL_GET_DROP,
    CTL_GET_TRANSLIT = ICVHOST_CTL_GET_TRANSLIT,
    CTL_SET_FLAGS = ICVHOST_CTL_SET_FLAGS,
    CTL_SET_DROP = ICVHOST_CTL_SET_DROP,
    CTL_SET_TRANSLIT = ICVHOST_CTL_SET_TRANSLIT,
    CTL_GET_REPORT = ICVHOST_CTL_GET_REPORT,
};

// The flags word of _icv_open_attr is the state's conv_flags as it stands.
static_assert(CONV_NUL_SKIP == ICVHOST_NUL_SKIP && CONV_ILLEGAL_SUBSTITUTE == ICVHOST_ILLEGAL_SUBSTITUTE &&
                  CONV_ILLEGAL_DROP == ICVHOST_ILLEGAL_DROP && CONV_ILLEGAL_HEX == ICVHOST_ILLEGAL_HEX &&
                  CONV_ILLEGAL_UNHEX == ICVHOST_ILLEGAL_UNHEX && CONV_NON_ID_DROP == ICVHOST_NON_ID_DROP &&
                  CONV_NON_ID_HEX == ICVHOST_NON_ID_HEX && CONV_NON_ID_UNHEX == ICVHOST_NON_ID_UNHEX &&
                  CONV_NON_ID_TRANSLIT == ICVHOST_NON_ID_TRANSLIT,
              "flag bits as hosts know them");

#endif
