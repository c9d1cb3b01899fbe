// SPDX-License-Identifier: MIT
// The engine's entry points, exported by every module.
#ifndef GENERIC_ICONV_H
#define GENERIC_ICONV_H

#include <stddef.h>

#include "encoding_common.h"
#include "ucs_common.h"

#ifdef __cplusplus
extern "C" {
#endif

// Prepares a state whose from_enc and to_enc are set: allocates both udata
// and loads the transliteration module.  1 on success, 0 when a udata could
// not be allocated (errno ENOMEM); the caller then closes the state.
ICV_EXPORT int _generic_iconv_open(conv_state *st);

// Converts, or flushes when inbuf or *inbuf is null.  Returns the source
// bytes converted non-identically, or (size_t)-1 with errno set.
ICV_EXPORT size_t _generic_iconv(conv_state *st, char **inbuf, size_t *inbytesleft, char **outbuf,
                                 size_t *outbytesleft);

// Frees both udata and unloads the transliteration module; st stays allocated.
ICV_EXPORT void _generic_iconv_close(conv_state *st);

#ifdef __cplusplus
}
#endif

#endif
