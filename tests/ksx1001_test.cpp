// SPDX-License-Identifier: MIT
// The KS X 1001 mapping of the ISO-2022-KR encoding, reached through the
// iso2022kr_desc of the built module, against glibc's EUC-KR converter.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "module.h"
#include "oracles.h"

namespace {

constexpr uint32_t NONE = 0xFFFFFFFF;
constexpr uint32_t UNTOUCHED = 0xDEADBEEF;

// Our forward mapping: the inc, or NONE (and then nothing may be written).
uint32_t to_inc(uint32_t u)
{
    uint32_t inc = UNTOUCHED;
    const int r = Module::get().iso2022kr->ucs4_to_inc(&inc, &u, sizeof u);
    if (r == 0) {
        EXPECT_EQ(inc, UNTOUCHED) << "written for U+" << std::hex << u;
        return NONE;
    }
    EXPECT_EQ(r, 4);
    return inc;
}

// Our reverse mapping: the UCS-4 value, or NONE (then neither output is written).
uint32_t to_ucs4(uint32_t inc)
{
    uint32_t u = UNTOUCHED;
    uint64_t len = UNTOUCHED;
    const int r = Module::get().iso2022kr->inc_to_ucs4(&u, &len, inc);
    if (r <= 0) {
        EXPECT_EQ(u, UNTOUCHED) << "written for inc " << std::hex << inc;
        EXPECT_EQ(len, UNTOUCHED) << "written for inc " << std::hex << inc;
        return NONE;
    }
    EXPECT_EQ(r, 4);
    EXPECT_EQ(len, 4u);
    return u;
}

std::string hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", v);
    return buf;
}

// glibc's EUC-KR answer for one value in our inc terms: the two bytes in the
// 7-bit form, or an ASCII byte.  The C1 controls that glibc passes through
// as single bytes cannot travel in a 7-bit code and count as no counterpart.
uint32_t glibc_inc(uint32_t u)
{
    const std::string out = glibc_try_convert(ucs4le({u}), "UCS-4LE", "EUC-KR").value_or("");
    const auto byte = [&](size_t i) { return uint32_t(static_cast<unsigned char>(out[i])); };
    if (out.size() == 1 && byte(0) < 0x80)
        return byte(0);
    if (out.size() == 2)
        return (byte(0) << 8 | byte(1)) & 0x7F7F;
    return NONE;
}

// glibc's EUC-KR decoding of one code given in the EUC form.
uint32_t glibc_ucs4(uint32_t euc)
{
    const std::string code = {char(euc >> 8), char(euc & 0xFF)};
    const std::string out = glibc_try_convert(code, "EUC-KR", "UCS-4LE").value_or("");
    if (out.size() != 4)
        return NONE;
    uint32_t u = 0;
    std::memcpy(&u, out.data(), 4);
    return u;
}

const uint32_t ADDED_SYLLABLES[] = {0xB894, 0xC330, 0xC3BC, 0xC4D4, 0xCB2C};

bool is_added_syllable(uint32_t u)
{
    for (uint32_t s : ADDED_SYLLABLES)
        if (u == s)
            return true;
    return false;
}

// 7-bit code of the i-th cell (from 0) of a row given by its 7-bit lead byte.
uint32_t cell_code(uint32_t lead, uint32_t i) { return (lead + i / 94) << 8 | (0x21 + i % 94); }

struct Category {
    const char *name;
    bool (*contains)(uint32_t);
    size_t size;
};

// Where we knowingly part from glibc, each category in full.
const Category KNOWN_DIFFERENCES[] = {
    {"Hangul at their Unicode 1.1 places", [](uint32_t u) { return u >= 0x3400 && u <= 0x3D2D; }, 2350},
    {"user-defined rows 41 and 94", [](uint32_t u) { return u >= 0xF700 && u <= 0xF7BB; }, 188},
    {"syllables added to row 41", is_added_syllable, 5},
    {"U+327E, left out of row 2", [](uint32_t u) { return u == 0x327E; }, 1},
    {"SO, SI and ESC", [](uint32_t u) { return u == 0x0E || u == 0x0F || u == 0x1B; }, 3},
    // glibc writes the fullwidth won sign for WON SIGN, one way only.
    {"U+20A9, not in KS X 1001", [](uint32_t u) { return u == 0x20A9; }, 1},
};

TEST(Ksx1001Forward, AgreesWithGlibcEverywhereButTheKnownPlaces)
{
    std::vector<uint32_t> values;
    for (uint32_t u = 0; u <= 0x10FFFF; ++u)
        values.push_back(u);
    values.insert(values.end(), {0x110000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF});

    std::vector<size_t> found(std::size(KNOWN_DIFFERENCES));
    std::string unexpected;
    for (uint32_t u : values) {
        const uint32_t ours = to_inc(u);
        const uint32_t theirs = glibc_inc(u);
        if (ours == theirs)
            continue;
        size_t k = 0;
        while (k < std::size(KNOWN_DIFFERENCES) && !KNOWN_DIFFERENCES[k].contains(u))
            ++k;
        if (k < std::size(KNOWN_DIFFERENCES))
            ++found[k];
        else
            unexpected += " U+" + hex(u).substr(2) + " (ours " + hex(ours) + ", glibc " + hex(theirs) + ")";
    }
    EXPECT_EQ(unexpected, "");
    for (size_t k = 0; k < std::size(KNOWN_DIFFERENCES); ++k)
        EXPECT_EQ(found[k], KNOWN_DIFFERENCES[k].size) << KNOWN_DIFFERENCES[k].name;
}

// U+3400 + i reaches the i-th Hangul code, whose own value is the syllable
// that glibc puts at the same code.
TEST(Ksx1001Forward, HangulAliasesFollowTheSyllableCodes)
{
    for (uint32_t i = 0; i < 2350; ++i) {
        const uint32_t code = cell_code(0x30, i);
        ASSERT_EQ(to_inc(0x3400 + i), code) << "alias " << i;
        const uint32_t syllable = to_ucs4(code);
        ASSERT_TRUE(syllable >= 0xAC00 && syllable <= 0xD7A3) << hex(code);
        ASSERT_EQ(glibc_inc(syllable), code) << hex(code);
    }
}

// Every code, in both forms: glibc's decoding, except where we knowingly
// differ; every value found maps forward to the same code.
TEST(Ksx1001Reverse, EveryCodeAgreesWithGlibcAndRoundTrips)
{
    size_t with_counterpart = 0;
    for (uint32_t lead = 0x21; lead <= 0x7E; ++lead) {
        for (uint32_t cell = 0x21; cell <= 0x7E; ++cell) {
            const uint32_t code = lead << 8 | cell;
            uint32_t expected = glibc_ucs4(code | 0x8080);
            if (code == 0x2268)
                expected = NONE;
            else if (lead == 0x49 && cell >= 0x7A)
                expected = ADDED_SYLLABLES[cell - 0x7A];
            else if (lead == 0x49)
                expected = 0xF700 + (cell - 0x21);
            else if (lead == 0x7E)
                expected = 0xF75E + (cell - 0x21);

            const uint32_t u = to_ucs4(code);
            EXPECT_EQ(u, expected) << hex(code);
            EXPECT_EQ(to_ucs4(code | 0x8080), u) << hex(code | 0x8080);
            if (u != NONE) {
                ++with_counterpart;
                EXPECT_EQ(to_inc(u), code) << hex(code);
            }
        }
    }
    // 8231 codes of the table and the 89 + 94 user-defined cells.
    EXPECT_EQ(with_counterpart, 8414u);
}

TEST(Ksx1001Reverse, AsciiIsItself)
{
    for (uint32_t c = 0; c < 0x80; ++c)
        EXPECT_EQ(to_ucs4(c), c);
}

struct Case {
    uint32_t from;
    uint32_t to;
};

TEST(Ksx1001Forward, EdgeCases)
{
    const Case cases[] = {
        {0x0000, 0x0000},
        {0x000D, 0x000D},
        {0x0041, 0x0041},
        {0x007F, 0x007F},
        {0x000E, NONE},
        {0x000F, NONE},
        {0x001B, NONE},
        {0x0080, NONE},
        {0x00A0, NONE},
        {0xFFFD, NONE},
        {0xD800, NONE},
        {0xAC02, NONE},
        {0xD7A3, NONE},
        {0xFFE7, NONE},
        {0x10000, NONE},
        {0x327E, NONE},
        {0x20A9, NONE},
        {0x00A1, 0x222E},
        {0x3000, 0x2121},
        {0xFF01, 0x2321},
        {0xFFE6, 0x235C},
        {0x20AC, 0x2266},
        {0x00AE, 0x2267},
        {0xAC00, 0x3021},
        {0x3400, 0x3021},
        {0xD79D, 0x487E},
        {0x3D2D, 0x487E},
        {0x3D2E, NONE},
        {0xB894, 0x497A},
        {0xCB2C, 0x497E},
        {0xF759, 0x497A},
        {0xF75D, 0x497E},
        {0xF6FF, NONE},
        {0xF700, 0x4921},
        {0xF75E, 0x7E21},
        {0xF7BB, 0x7E7E},
        {0xF7BC, NONE},
        {0xF8FF, NONE},
        {0x4F3D, 0x4A21},
        {0x4F73, 0x4A22},
        {0x4E00, 0x6C69},
        {0x8A70, 0x7D7E},
        {0xF900, 0x4B50},
        {0xF901, 0x4B56},
        {0xFA0B, 0x7C29},
        {0xFA0C, NONE},
        {0xAC01, 0x3022}, // 각 (gak), the
                          // second Hangul code
        {0xD55C, 0x4751}, // 한 (han)
        {0xAE00, 0x315B}, // 글 (geul)
    };
    for (const Case &c : cases)
        EXPECT_EQ(to_inc(c.from), c.to) << "U+" << hex(c.from).substr(2);
}

TEST(Ksx1001Reverse, EdgeCases)
{
    const Case cases[] = {
        {0x0041, 0x0041}, {0x000E, 0x000E}, {0x001B, 0x001B}, {0x4921, 0xF700}, {0xC9A1, 0xF700}, {0x4979, 0xF758},
        {0x497A, 0xB894}, {0x497E, 0xCB2C}, {0xC9FE, 0xCB2C}, {0x7E21, 0xF75E}, {0x7E7E, 0xF7BB}, {0xFEFE, 0xF7BB},
        {0x3021, 0xAC00}, {0xB0A1, 0xAC00}, {0x487E, 0xD79D}, {0x2266, 0x20AC}, {0x2267, 0x00AE}, {0x2268, NONE},
        {0x2D21, NONE},   {0x2F7E, NONE},   {0x4A21, 0x4F3D}, {0x4B50, 0xF900}, {0x7D7E, 0x8A70},
    };
    for (const Case &c : cases)
        EXPECT_EQ(to_ucs4(c.from), c.to) << hex(c.from);
}

} // namespace
