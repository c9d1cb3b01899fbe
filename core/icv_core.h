/* SPDX-License-Identifier: MIT */
/*
 * The conversion core: the modules' engine and encodings linked into the
 * program that uses them, for every pair the project builds (UCS-4LE and
 * UTF-8 with ISO-2022-KR, both ways), with the calling conventions of
 * iconv(3).  The command, the gconv module and the Python extension convert
 * through it; the loadable modules are built from the same sources.
 *
 * A handle is used by one thread at a time; handles are independent.
 */
#ifndef ICV_CORE_H
#define ICV_CORE_H

#include <stddef.h>
#include <stdint.h>

#include <icvhost/icv_abi.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct icv_core icv_core;

/* A flag of the core's own beside the ICVHOST_* bits, for hosts with the
 * conventions of iconv(3): a character without counterpart stops the call
 * in front of it with EILSEQ, unless ICVHOST_NON_ID_TRANSLIT finds it a
 * transliteration.  A drop or hex bit for such characters takes precedence. */
#define ICV_CORE_NON_ID_STOP 0x10000u

/* Opens a conversion between two canonical names ("UCS-4LE", "UTF-8",
 * "ISO2022-KR"), one of them ISO2022-KR, with the flags word of the
 * modules (ICVHOST_* bits).  NULL with errno EINVAL for another pair,
 * ENOMEM when memory runs out. */
icv_core *icv_core_open(const char *from, const char *to, uint32_t flags);

/* As iconv(3): converts, or flushes when in or *in is NULL (and only
 * resets when out is NULL too).  Returns the source bytes converted
 * non-identically, or (size_t)-1 with errno E2BIG, EILSEQ or EINVAL. */
size_t icv_core_convert(icv_core *c, char **in, size_t *inleft, char **out, size_t *outleft);

/* Writes what ends the output in its initial state and returns both
 * encodings to it; 0, or (size_t)-1 with errno E2BIG. */
size_t icv_core_flush(icv_core *c, char **out, size_t *outleft);

/* Back to the initial state without writing anything. */
void icv_core_reset(icv_core *c);

/* What the last conversion call converted non-identically, in source bytes
 * and in characters, also when it failed. */
uint64_t icv_core_non_identical_bytes(const icv_core *c);
uint64_t icv_core_non_identical_chars(const icv_core *c);

/* Of the last conversion call: 1 when it failed with EILSEQ in front of a
 * character without counterpart (ICV_CORE_NON_ID_STOP), 0 otherwise; and
 * 1 when it read illegal input, whether it stopped there or a policy
 * passed it over.  The stopping character is in neither count above. */
int icv_core_stopped_at_non_identical(const icv_core *c);
int icv_core_read_illegal(const icv_core *c);

/* The flags word, as ICVHOST_CTL_GET_FLAGS / ICVHOST_CTL_SET_FLAGS. */
uint32_t icv_core_flags(const icv_core *c);
void icv_core_set_flags(icv_core *c, uint32_t flags);

/* 1 when transliteration can work (the engine found its module), else 0. */
int icv_core_translit_available(const icv_core *c);

/* The whole conversion state between two calls as one 64-bit value: the
 * shift state and designation of ISO-2022-KR, the byte order state of
 * UCS-4, a held hex-string candidate and the reader's record of shift and
 * designation bytes.  The flags are not part of it.  icv_core_save_state
 * returns 0, or -1 with errno ENOTSUP for a state that does not pack: held
 * composition values (the core never composes) or held values that are no
 * stretch of "NI--X" or "IL--X" (the look-ahead holds no others).  icv_core_restore_state puts
 * a saved value into a handle of the same pair: 0, or -1 with errno EINVAL
 * for a value that no handle of this pair saved. */
int icv_core_save_state(const icv_core *c, uint64_t *state);
int icv_core_restore_state(icv_core *c, uint64_t state);

/* The i-th pair the core converts, by canonical names; 0 past the last. */
int icv_core_pair(size_t i, const char **from, const char **to);

/* The fixed path from which the engine loads the transliteration module. */
const char *icv_core_translit_path(void);

/* Closes the handle; NULL is ignored.  Closing a handle twice is undefined. */
void icv_core_close(icv_core *c);

#ifdef __cplusplus
}
#endif

#endif
