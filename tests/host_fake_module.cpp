// SPDX-License-Identifier: MIT
// A stand-in conversion module for the host layer's tests.  It exports the
// module interface with one part broken, as the FAKE_* definitions say:
// FAKE_LIB_VERSION is the version word, FAKE_OMIT_LIB_VERSION and
// FAKE_OMIT_ICONVCTL leave out a symbol, and opening always fails (ENOMEM).
#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#include "sentinels.h"

#define FAKE_EXPORT __attribute__((visibility("default")))

extern "C" {

#ifndef FAKE_OMIT_LIB_VERSION
FAKE_EXPORT extern const int32_t _lib_version;
const int32_t _lib_version = FAKE_LIB_VERSION;
#endif

FAKE_EXPORT void *_icv_open_attr(int, void *)
{
    errno = ENOMEM;
    return OPEN_FAILED;
}

FAKE_EXPORT size_t _icv_iconv(void *, char **, size_t *, char **, size_t *)
{
    errno = EBADF;
    return CALL_FAILED;
}

FAKE_EXPORT void _icv_close(void *) {}

#ifndef FAKE_OMIT_ICONVCTL
FAKE_EXPORT int _icv_iconvctl(void *, int, void *)
{
    errno = ENOTSUP;
    return -1;
}
#endif

} // extern "C"
