// SPDX-License-Identifier: MIT
// The ASCII runs' 16-character steps: the SSE2 build and the portable
// scalar one give the same results on blocks holding every kind of value
// that ends a block (0x80 and above, NUL, SO, SI, ESC) at every position,
// as UCS-4LE values and as bytes.
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "ascii_block.h"

#if defined(__SSE2__)
#undef ASCII_BLOCK_H
#undef __SSE2__
namespace scalar {
#include "ascii_block.h"
}
#define __SSE2__ 1
#define ICV_HAVE_BOTH_BUILDS 1
#endif

namespace {

#ifdef ICV_HAVE_BOTH_BUILDS
const uint32_t ODD_VALUES[] = {0x00, 0x0E, 0x0F, 0x1B, 0x7F, 0x80, 0xFF, 0x100, 0xAC00, 0x10000, 0x80000000u};

TEST(AsciiBlock, Sse2AndScalarAgree)
{
    std::mt19937 rng(20261223);
    for (int round = 0; round < 20000; ++round) {
        uint32_t values[ASCII_BLOCK];
        for (uint32_t &v : values)
            v = 0x20 + rng() % 0x5F;
        for (int odd = rng() % 3; odd > 0; --odd)
            values[rng() % ASCII_BLOCK] = ODD_VALUES[rng() % std::size(ODD_VALUES)];
        unsigned char in[4 * ASCII_BLOCK];
        for (size_t i = 0; i < ASCII_BLOCK; ++i)
            for (int b = 0; b < 4; ++b)
                in[4 * i + b] = static_cast<unsigned char>(values[i] >> (8 * b));

        unsigned char simd[ASCII_BLOCK], plain[ASCII_BLOCK];
        const bool packed = pack_ascii_block(in, simd);
        ASSERT_EQ(packed, scalar::pack_ascii_block(in, plain)) << "round " << round;
        if (packed) {
            ASSERT_EQ(memcmp(simd, plain, sizeof simd), 0);
            unsigned char wide[4 * ASCII_BLOCK], wide_plain[4 * ASCII_BLOCK];
            widen_ascii_block(simd, wide);
            scalar::widen_ascii_block(simd, wide_plain);
            ASSERT_EQ(memcmp(wide, in, sizeof wide), 0);
            ASSERT_EQ(memcmp(wide_plain, in, sizeof wide), 0);
        }
        unsigned char bytes[ASCII_BLOCK];
        for (size_t i = 0; i < ASCII_BLOCK; ++i)
            bytes[i] = static_cast<unsigned char>(values[i]);
        ASSERT_EQ(plain_iso2022kr_ascii_block(bytes), scalar::plain_iso2022kr_ascii_block(bytes)) << "round " << round;
        ASSERT_EQ(ascii_block(bytes), scalar::ascii_block(bytes)) << "round " << round;
    }
}
#endif

} // namespace
