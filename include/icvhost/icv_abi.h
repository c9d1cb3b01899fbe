/* SPDX-License-Identifier: MIT */
/*
 * The numbers a host and a conversion module share: the module interface
 * version (the module's _lib_version), the bits of the flags word given to
 * _icv_open_attr, and the requests of _icv_iconvctl.  Installed with
 * icvhost.h; the modules are built against the same header.
 */
#ifndef ICV_ABI_H
#define ICV_ABI_H

/* The module interface version. */
#define ICVHOST_LIB_VERSION 1

/* Behaviour flags of a conversion descriptor (the module's flags word). */
#define ICVHOST_NUL_SKIP 0x1u
#define ICVHOST_ILLEGAL_SUBSTITUTE 0x2u
#define ICVHOST_ILLEGAL_DROP 0x100u
#define ICVHOST_ILLEGAL_HEX 0x200u
#define ICVHOST_ILLEGAL_UNHEX 0x400u
#define ICVHOST_NON_ID_DROP 0x800u
#define ICVHOST_NON_ID_HEX 0x1000u
#define ICVHOST_NON_ID_UNHEX 0x2000u
#define ICVHOST_NON_ID_TRANSLIT 0x4000u

/* A module descriptor is the address of the module's conversion state,
 * which holds, at this offset, a uint64_t: the source bytes that the last
 * conversion call converted non-identically, kept also when that call
 * failed. */
#define ICVHOST_STATE_NON_ID_LEN_OFFSET 8
/* ... and at this one a pointer, not null when the module's engine found
 * the transliteration module. */
#define ICVHOST_STATE_TRANSLIT_OFFSET 56

/* Control requests; the argument points to one int32_t. */
enum icvhost_ctl_request {
    ICVHOST_CTL_GET_FLAGS = 1,
    ICVHOST_CTL_GET_DROP = 2,
    ICVHOST_CTL_GET_TRANSLIT = 3,
    ICVHOST_CTL_SET_FLAGS = 4,
    ICVHOST_CTL_SET_DROP = 5,
    ICVHOST_CTL_SET_TRANSLIT = 6,
    ICVHOST_CTL_GET_REPORT = 7
};

#endif
