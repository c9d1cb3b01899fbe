/* SPDX-License-Identifier: MIT */
/*
 * What the engine and the transliteration module agree on: the capacity of
 * the replacement buffer that the engine passes to "transliterate".  The
 * module never stores more than TRANSLIT_BUF_VALUES values; the engine
 * declines a stored length that is not a multiple of 4 or exceeds it.
 */
#ifndef TRANSLIT_ABI_H
#define TRANSLIT_ABI_H

#define TRANSLIT_BUF_VALUES 16

#endif
