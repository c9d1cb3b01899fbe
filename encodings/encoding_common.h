/* SPDX-License-Identifier: MIT */
/*
 * The two records that join the engine and the encodings: conv_state, the
 * state of one open conversion descriptor, and encoding_desc, the constant
 * record through which the engine reaches an encoding.  Both are part of the
 * exported C ABI: another program may lay out a conv_state itself, point it
 * at the exported descriptors and drive _generic_iconv_open/_generic_iconv.
 * The layout is therefore fixed field by field and checked below.
 *
 * This header is valid C as well as C++.
 */
#ifndef ENCODING_COMMON_H
#define ENCODING_COMMON_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An inc (a character in an encoding's internal code) is a 32-bit value.
 * NO_CHAR marks bytes that carry no character (a byte-order mark, a shift or
 * designation sequence); 0 is NUL. */
#define NO_CHAR 0xFFFFFFFFu

/* Behaviour flags in conv_state.conv_flags.  Bits not named here are kept
 * and reported as stored but change nothing. */
#define CONV_NUL_SKIP 0x1u           /* one-shot: drop NUL instead of stopping */
#define CONV_ILLEGAL_SUBSTITUTE 0x2u /* illegal input becomes non_id_chars ("?") */
#define CONV_ILLEGAL_DROP 0x100u     /* illegal input is dropped */
#define CONV_ILLEGAL_HEX 0x200u      /* illegal input becomes "IL--XX" strings */
#define CONV_ILLEGAL_UNHEX 0x400u    /* "IL--XX" in the input becomes byte XX */
#define CONV_NON_ID_DROP 0x800u      /* non-identical characters are dropped */
#define CONV_NON_ID_HEX 0x1000u      /* ... become "NI--XX" strings */
#define CONV_NON_ID_UNHEX 0x2000u    /* "NI--XX" in the input becomes byte XX */
#define CONV_NON_ID_TRANSLIT 0x4000u /* ... are transliterated when possible */

#define CONV_DROP_BITS (CONV_ILLEGAL_DROP | CONV_NON_ID_DROP)
#define CONV_UNHEX_BITS (CONV_ILLEGAL_UNHEX | CONV_NON_ID_UNHEX)
#define CONV_HEX_BITS (CONV_ILLEGAL_HEX | CONV_NON_ID_HEX)

/* Capacities of the fixed buffers inside conv_state. */
#define COMP_BUF_MAX 4
#define RESTORE_BUF_MAX 6
#define RAW_BYTES_MAX 24

typedef struct conv_state conv_state;
typedef struct encoding_desc encoding_desc;

/* One record of a composition table: seq[0..seq_len) <-> comp_inc. */
typedef struct comp_record {
    uint32_t seq[COMP_BUF_MAX];
    uint64_t seq_len; /* 1 to 4 */
    uint32_t comp_inc;
} comp_record;

/* Transliteration: fills buf (UCS-4 values) and *len (bytes) for the UCS-4
 * character ucs4[0..ucs4_len/4); returns 0 when it offers nothing. */
typedef int (*translit_func)(uint32_t *buf, uint64_t *len, const uint32_t *ucs4, uint64_t ucs4_len);

/* Direct source-inc to target-inc conversion: -1 illegal, 0 non-identical,
 * > 0 when *target holds the converted inc. */
typedef int (*inc_to_inc_func)(uint32_t *target, uint32_t source);

struct conv_state {
    int32_t _errno;      /* code of the current call: 0, E2BIG, EINVAL, EILSEQ */
    uint32_t conv_flags; /* CONV_* bits */
    uint64_t non_id_len; /* source bytes converted non-identically this call */
    int32_t from_wchar;  /* read through read_wchar */
    int32_t to_wchar;    /* write through output_wchar */
    int32_t ctl_report;  /* reported by control request 7 */
    const encoding_desc *from_enc;
    const encoding_desc *to_enc;
    int32_t hex_restored;      /* set when a byte was restored from a hex string */
    translit_func translit_fn; /* "transliterate" of the transliteration module */
    inc_to_inc_func inc_to_inc;
    void *from_enc_udata;
    void *to_enc_udata;
    void *translit_handle; /* dlopen handle of the transliteration module */
    int32_t via_iconvstr;  /* set for a one-shot string conversion */
    int32_t comp_mode;     /* 0: compose while reading, 1: expand while writing */
    const comp_record *comp_table;
    uint64_t comp_table_len;
    uint32_t comp_buf[COMP_BUF_MAX];
    uint64_t comp_buf_len;
    uint32_t restore_buf[RESTORE_BUF_MAX];
    uint64_t restore_buf_len;
    uint8_t raw_bytes[RAW_BYTES_MAX];
    uint64_t raw_bytes_len;
};

/*
 * The encoding descriptor: six data slots and eleven function slots, all
 * pointer-sized.  Slots marked "may be null" are tested before every call;
 * the others are called without a test.  All int results are 32-bit signed.
 *
 * non_id_chars, non_id_chars_len
 *     Replacement text for a character without identical counterpart when
 *     this encoding is the target.  Read both as target incs and as UCS-4
 *     text, so its values must mean the same in both ("?").
 * non_id_replace_prefix, illegal_replace_prefix (+ _len, always 16)
 *     "NI--" and "IL--" as four incs of this encoding, used to recognise hex
 *     replacement strings in input of this encoding.
 * hex_to_int(c)
 *     0..15 for the incs of "0"-"9", "A"-"F", "a"-"f"; -1 otherwise.
 * init_udata(&udata)                                          may be null
 *     Allocates the udata with malloc() when *udata is null, then puts it in
 *     the initial state (so it also serves as a reset).  Returns 1, or -1 with
 *     errno ENOMEM.  The only slot that touches errno.
 * save_udata(udata), restore_udata(udata)                     may be null
 *     Copy the current state aside, or back, for the engine's rollback.
 * read_char(st, in, left, &inc), read_wchar                 read_wchar may be null
 *     Reads one character (left > 0, st->_errno == 0 on entry).  Returns the
 *     bytes consumed and stores the inc, or NO_CHAR when the bytes carry no
 *     character.  Illegal input: st->_errno = EILSEQ, returns the length of
 *     the illegal sequence.  Input ending inside a character:
 *     st->_errno = EINVAL, returns 0.  May record raw bytes in st->raw_bytes.
 * output_char(st, inc, out, left), output_wchar           output_wchar may be null
 *     Writes the inc with any shift or designation it needs; returns the
 *     bytes written (> 0).  When they do not fit: writes nothing, leaves the
 *     udata unchanged, st->_errno = E2BIG, returns 0.
 * reset_shift_state(st, out, left)                            may be null
 *     Writes what returns the output to the initial shift state; returns the
 *     bytes written, 0 when nothing is due or st->_errno is already set.
 *     When it does not fit: st->_errno = E2BIG, returns 0.
 * inc_to_ucs4(ucs4, &ucs4_len, inc)
 *     Stores the UCS-4 value(s) of the inc and their length in bytes; > 0 on
 *     success, <= 0 when the inc has no UCS-4 value (illegal).
 * ucs4_to_inc(incs, ucs4, ucs4_len)
 *     Stores the target inc(s) and returns their length in bytes (4 per inc);
 *     0 when there is no identical counterpart (non-identical).
 *
 * Conversion errors travel only through st->_errno; no slot but init_udata
 * writes errno.
 */
struct encoding_desc {
    const uint32_t *non_id_chars;
    uint64_t non_id_chars_len;
    const uint32_t *non_id_replace_prefix;
    uint64_t non_id_replace_prefix_len;
    const uint32_t *illegal_replace_prefix;
    uint64_t illegal_replace_prefix_len;
    int (*hex_to_int)(uint32_t c);
    int (*init_udata)(void **udata);
    void (*save_udata)(void *udata);
    void (*restore_udata)(void *udata);
    int (*read_char)(conv_state *st, const unsigned char *in, uint64_t left, uint32_t *inc);
    int (*read_wchar)(conv_state *st, const unsigned char *in, uint64_t left, uint32_t *inc);
    int (*output_char)(conv_state *st, uint32_t inc, unsigned char *out, uint64_t left);
    int (*output_wchar)(conv_state *st, uint32_t inc, unsigned char *out, uint64_t left);
    int (*reset_shift_state)(conv_state *st, unsigned char *out, uint64_t left);
    int (*inc_to_ucs4)(uint32_t *ucs4, uint64_t *ucs4_len, uint32_t inc);
    int (*ucs4_to_inc)(uint32_t *incs, const uint32_t *ucs4, uint64_t ucs4_len);
};

#ifdef __cplusplus
#define ENCODING_COMMON_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define ENCODING_COMMON_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* The published layout (LP64). */
ENCODING_COMMON_STATIC_ASSERT(offsetof(conv_state, _errno) == 0, "conv_state layout");
ENCODING_COMMON_STATIC_ASSERT(offsetof(conv_state, conv_flags) == 4, "conv_state layout");
ENCODING_COMMON_STATIC_ASSERT(offsetof(conv_state, non_id_len) == 8, "conv_state layout");
ENCODING_COMMON_STATIC_ASSERT(offsetof(conv_state, from_wchar) == 16, "conv_state layout");
ENCODING_COMMON_STATIC_ASSERT(offsetof(conv_state, to_wchar) == 20, "conv_state layout");
ENCODING_COMMON_STATIC_ASSERT(offsetof(conv_state, ctl_report) == 24, "conv_state layout");
ENCODING_COMMON_STATIC_ASSERT(offsetof(conv_state, from_enc) == 32, "conv_state layout");
ENCODING_COMMON_STATIC_ASSERT(offsetof(conv_state, to_enc) == 40, "conv_state layout");
ENCODING_COMMON_STATIC_ASSERT(offsetof(conv_state, hex_restored) == 48, "conv_state layout");
ENCODING_COMMON_STATIC_ASSERT(offsetof(conv_state, translit_fn) == 56, "conv_state layout");
ENCODING_COMMON_STATIC_ASSERT(offsetof(conv_state, inc_to_inc) == 64, "conv_state layout");
ENCODING_COMMON_STATIC_ASSERT(offsetof(conv_state, from_enc_udata) == 72, "conv_state layout");
ENCODING_COMMON_STATIC_ASSERT(offsetof(conv_state, to_enc_udata) == 80, "conv_state layout");
ENCODING_COMMON_STATIC_ASSERT(offsetof(conv_state, translit_handle) == 88, "conv_state layout");
ENCODING_COMMON_STATIC_ASSERT(offsetof(conv_state, via_iconvstr) == 96, "conv_state layout");
ENCODING_COMMON_STATIC_ASSERT(offsetof(conv_state, comp_mode) == 100, "conv_state layout");
ENCODING_COMMON_STATIC_ASSERT(offsetof(conv_state, comp_table) == 104, "conv_state layout");
ENCODING_COMMON_STATIC_ASSERT(offsetof(conv_state, comp_table_len) == 112, "conv_state layout");
ENCODING_COMMON_STATIC_ASSERT(offsetof(conv_state, comp_buf) == 120, "conv_state layout");
ENCODING_COMMON_STATIC_ASSERT(offsetof(conv_state, comp_buf_len) == 136, "conv_state layout");
ENCODING_COMMON_STATIC_ASSERT(offsetof(conv_state, restore_buf) == 144, "conv_state layout");
ENCODING_COMMON_STATIC_ASSERT(offsetof(conv_state, restore_buf_len) == 168, "conv_state layout");
ENCODING_COMMON_STATIC_ASSERT(offsetof(conv_state, raw_bytes) == 176, "conv_state layout");
ENCODING_COMMON_STATIC_ASSERT(offsetof(conv_state, raw_bytes_len) == 200, "conv_state layout");
ENCODING_COMMON_STATIC_ASSERT(sizeof(conv_state) == 208, "conv_state layout");
ENCODING_COMMON_STATIC_ASSERT(offsetof(comp_record, seq_len) == 16, "comp_record layout");
ENCODING_COMMON_STATIC_ASSERT(offsetof(comp_record, comp_inc) == 24, "comp_record layout");
ENCODING_COMMON_STATIC_ASSERT(sizeof(comp_record) == 32, "comp_record layout");
ENCODING_COMMON_STATIC_ASSERT(offsetof(encoding_desc, hex_to_int) == 6 * 8, "encoding_desc layout");
ENCODING_COMMON_STATIC_ASSERT(offsetof(encoding_desc, read_char) == 10 * 8, "encoding_desc layout");
ENCODING_COMMON_STATIC_ASSERT(offsetof(encoding_desc, ucs4_to_inc) == 16 * 8, "encoding_desc layout");
ENCODING_COMMON_STATIC_ASSERT(sizeof(encoding_desc) == 17 * 8, "encoding_desc layout");

/* The descriptors of the encodings; each module exports those of its own
 * two encodings. */
extern const encoding_desc ucs4le_desc;
extern const encoding_desc iso2022kr_desc;
extern const encoding_desc utf8_desc;

#ifdef __cplusplus
}
#endif

#endif
