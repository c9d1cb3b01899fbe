// SPDX-License-Identifier: MIT
// The data of the transliteration module, generated into translit_table.cpp
// by tools/gen_translit_table.py.
#ifndef TRANSLIT_TABLE_H
#define TRANSLIT_TABLE_H

#include <stddef.h>
#include <stdint.h>

// One character with a replacement: translit_pool[offset, offset + length).
struct translit_row {
    uint32_t key;
    uint16_t offset;
    uint16_t length;
};

// Precomposed Hangul syllables: U+AC00 + (initial * 21 + medial) * 28 + final.
inline constexpr uint32_t SYLLABLE_BASE = 0xAC00;
inline constexpr uint32_t INITIAL_COUNT = 19;
inline constexpr uint32_t MEDIAL_COUNT = 21;
inline constexpr uint32_t FINAL_COUNT = 28; // 0: no final
inline constexpr uint32_t SYLLABLE_COUNT = INITIAL_COUNT * MEDIAL_COUNT * FINAL_COUNT;

// Bit i is set when the syllable SYLLABLE_BASE + i is in KS X 1001.
extern const uint8_t ksx1001_syllable_bits[(SYLLABLE_COUNT + 7) / 8];
// Compatibility jamo of the make-up sequence by syllable position; the final
// of a syllable without one is the filler.
extern const uint16_t makeup_initial[INITIAL_COUNT];
extern const uint16_t makeup_medial[MEDIAL_COUNT];
extern const uint16_t makeup_final[FINAL_COUNT];

// Ascending by key; Hangul syllables are not in it.
extern const translit_row translit_rows[];
extern const size_t translit_row_count;
extern const uint16_t translit_pool[];

#endif
