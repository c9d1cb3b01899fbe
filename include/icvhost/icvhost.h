/* SPDX-License-Identifier: MIT */
/*
 * icvhost: loads the ISO-2022-KR conversion modules (FROM%TO.so) and drives
 * them through an iconv-like C API.
 *
 * Module directory: the environment variable ICVHOST_MODULE_DIR, which must
 * be an absolute path and is ignored in setuid and setgid processes; else
 * the directory iso2022kr-iconv beside this library (in the build tree, a
 * link to the built modules).  Loading runs a module's code, so a module is
 * loaded only when all that leads to it belongs to root or to the effective
 * user: every directory from / down to the module directory (a symbolic
 * link on the way is followed once the directory holding it passed; a
 * sticky directory such as /tmp may be writable by all) and the module
 * file, a regular file and not a symbolic link; neither the module
 * directory nor the file may be writable by group or others.  The file is
 * checked once open and loaded through that descriptor.
 *
 * Encoding names are matched case-insensitively against a fixed alias table
 * (ISO-2022-KR, ISO2022KR, ISO_2022_KR, csISO2022KR -> "ISO2022-KR";
 * UCS-4LE, UCS4LE, UCS-4-LE -> "UCS-4LE").  Any other name is refused, so a
 * name can never reach the file system as anything but a table entry.
 *
 * Nothing crosses this API but return values and errno.
 */
#ifndef ICVHOST_H
#define ICVHOST_H

#include <stddef.h>
#include <stdint.h>

#include "icv_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ICVHOST_EXPORT __attribute__((visibility("default")))

/* Why opening a conversion or listing the modules failed. */
typedef enum icvhost_status {
    ICVHOST_OK = 0,
    ICVHOST_BAD_NAME,    /* not in the alias table, or an unknown suffix */
    ICVHOST_NO_MODULE,   /* no module file for the pair, or it does not load */
    ICVHOST_NO_SYMBOL,   /* the module lacks an entry point */
    ICVHOST_BAD_VERSION, /* the module offers another interface version */
    ICVHOST_OPEN_FAILED, /* the module could not open a descriptor */
    ICVHOST_NO_DIR,      /* the module directory cannot be read */
    ICVHOST_NO_MEMORY,
    ICVHOST_UNSAFE_MODULE, /* a link, not a regular file, or another user could change it */
    ICVHOST_BAD_DIR        /* ICVHOST_MODULE_DIR is not an absolute path */
} icvhost_status;

typedef struct icvhost_error {
    icvhost_status status;
    int sys_errno;     /* errno behind the failure, 0 if none */
    char message[512]; /* one line, no trailing newline */
} icvhost_error;

typedef struct icvhost icvhost;

/* The module directory in use now (see above); NULL when there is none
 * (ICVHOST_MODULE_DIR relative, or this library's own path unknown). */
ICVHOST_EXPORT const char *icvhost_module_dir(void);

/* The canonical name of an encoding name or alias, NULL if unknown.  The
 * name must not carry suffixes. */
ICVHOST_EXPORT const char *icvhost_canonical_name(const char *name);

/* Splits "NAME//TRANSLIT//IGNORE" (also "NAME//TRANSLIT,IGNORE"; suffixes
 * case-insensitive, an empty suffix allowed): *base_len receives the length
 * of NAME, *flags the flags the suffixes ask for (TRANSLIT:
 * ICVHOST_NON_ID_TRANSLIT; IGNORE: ICVHOST_ILLEGAL_DROP|ICVHOST_NON_ID_DROP).
 * Returns 0, or -1 for an unknown suffix. */
ICVHOST_EXPORT int icvhost_parse_suffixes(const char *name, size_t *base_len, uint32_t *flags);

/* Opens a conversion from `from` to `to`; `to` may carry suffixes, whose
 * flags are added to `flags`.  Returns NULL on failure and fills *err when
 * err is not NULL. */
ICVHOST_EXPORT icvhost *icvhost_open(const char *from, const char *to, uint32_t flags, icvhost_error *err);

/* As iconv(3): converts, or flushes when in or *in is NULL (then, with out
 * NULL too, only resets).  Returns the number of source bytes converted
 * non-identically, or (size_t)-1 with errno E2BIG, EILSEQ, EINVAL or EBADF. */
ICVHOST_EXPORT size_t icvhost_convert(icvhost *h, char **in, size_t *inleft, char **out, size_t *outleft);

/* The source bytes that the last conversion call on h converted
 * non-identically (characters without counterpart, whatever the policy made
 * of them), also when that call failed with E2BIG, EINVAL or EILSEQ, so that
 * none goes uncounted; 0 for NULL.  A flush may add the characters it
 * writes from what the module held. */
ICVHOST_EXPORT uint64_t icvhost_non_identical(const icvhost *h);

/* Writes what ends the output in its initial state; 0, or (size_t)-1 with
 * errno E2BIG or EBADF. */
ICVHOST_EXPORT size_t icvhost_flush(icvhost *h, char **out, size_t *outleft);

/* A control request; 0, or -1 with errno ENOTSUP (unknown request), EBADF
 * (no descriptor) or EINVAL (arg NULL). */
ICVHOST_EXPORT int icvhost_ctl(icvhost *h, int request, int32_t *arg);

/* Closes the descriptor and unloads the module; NULL is ignored.  As with
 * free(), closing a handle twice is undefined. */
ICVHOST_EXPORT void icvhost_close(icvhost *h);

/* The fixed path from which the conversion modules' engine loads the
 * transliteration module (set by the build, as the engine's). */
ICVHOST_EXPORT const char *icvhost_translit_path(void);

/* Whether transliteration (//TRANSLIT, ICVHOST_NON_ID_TRANSLIT) can work for
 * the open descriptor: 1 when the engine found the transliteration module,
 * which it loads from icvhost_translit_path() when a descriptor is opened,
 * 0 when it did not, so such characters become "?"; -1 with errno EBADF
 * for NULL. */
ICVHOST_EXPORT int icvhost_translit_available(const icvhost *h);

/* The i-th entry of the alias table: the name, with its canonical name in
 * *canonical when canonical is not NULL; NULL past the last entry. */
ICVHOST_EXPORT const char *icvhost_alias(size_t i, const char **canonical);

typedef void (*icvhost_list_fn)(const char *from, const char *to, void *ctx);

/* Calls fn for each conversion module in the module directory whose two
 * names are canonical names and whose file would be loaded (see above),
 * sorted by file name.  Returns the number found,
 * or -1 and fills *err when err is not NULL. */
ICVHOST_EXPORT int icvhost_list(icvhost_list_fn fn, void *ctx, icvhost_error *err);

#ifdef __cplusplus
}
#endif

#endif
