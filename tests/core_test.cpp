// SPDX-License-Identifier: MIT
// The conversion core through its C face: the pairs it opens, its counts,
// and the packed state, which at every cut of a text carries a conversion
// on in a new handle as if it had not been cut.  bound_loop_test checks it
// call by call against the modules.
#include <errno.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "icv_core.h"
#include "module.h"
#include "oracles.h"

namespace {

struct Handle {
    icv_core *h;
    Handle(const char *from, const char *to, uint32_t flags) : h(icv_core_open(from, to, flags)) {}
    ~Handle() { icv_core_close(h); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
};

// Converts all of `in` (EINVAL at its end keeps the cut character for the
// next piece) and appends the output; returns the bytes left unconsumed.
size_t convert(icv_core *h, const std::string &in, std::string &out)
{
    std::string copy = in;
    std::vector<char> buf(in.size() * 64 + 64);
    char *ip = copy.data(), *op = buf.data();
    size_t il = copy.size(), ol = buf.size();
    icv_core_convert(h, &ip, &il, &op, &ol);
    out.append(buf.data(), op);
    return il;
}

std::string flush(icv_core *h)
{
    char buf[64];
    char *op = buf;
    size_t ol = sizeof buf;
    EXPECT_EQ(icv_core_flush(h, &op, &ol), 0u);
    return std::string(buf, op);
}

TEST(Core, OpensTheFourPairsOnly)
{
    const char *const pairs[][2] = {
        {"UCS-4LE", "ISO2022-KR"}, {"ISO2022-KR", "UCS-4LE"}, {"UTF-8", "ISO2022-KR"}, {"ISO2022-KR", "UTF-8"}};
    for (const auto &p : pairs) {
        Handle c(p[0], p[1], 0);
        EXPECT_NE(c.h, nullptr) << p[0] << " to " << p[1];
    }
    const char *const refused[][2] = {
        {"UTF-8", "UCS-4LE"}, {"ISO2022-KR", "ISO2022-KR"}, {"EUC-KR", "ISO2022-KR"}, {"utf-8", "ISO2022-KR"}};
    for (const auto &p : refused) {
        errno = 0;
        Handle c(p[0], p[1], 0);
        EXPECT_EQ(c.h, nullptr) << p[0] << " to " << p[1];
        EXPECT_EQ(errno, EINVAL);
    }
}

// Characters without counterpart, in source bytes and in characters, also
// from a call that stops at a cut character.
TEST(Core, CountsWhatItConvertsNonIdentically)
{
    const struct {
        const char *from;
        std::string text;
        uint64_t bytes, chars;
    } cases[] = {
        {"UTF-8", "a\xc3\xa9\xf0\x9f\x98\x80\xea\xb0\x80", 6, 2},
        {"UTF-8", "\xc3\xa9\xea\xb0", 2, 1}, // ends inside 가: EINVAL
        {"UCS-4LE", ucs4le({0xE9, 0xAC00, 0x1F600}), 8, 2},
    };
    for (const auto &c : cases) {
        Handle h(c.from, "ISO2022-KR", ICVHOST_NON_ID_DROP);
        std::string out;
        convert(h.h, c.text, out);
        EXPECT_EQ(icv_core_non_identical_bytes(h.h), c.bytes) << hex_bytes(c.text);
        EXPECT_EQ(icv_core_non_identical_chars(h.h), c.chars) << hex_bytes(c.text);
    }
}

// Cut anywhere, the state saved and restored into a new handle: the output
// is that of one call and a flush, through a designation, shifts, a hex
// string being restored and a character cut by the piece.
TEST(Core, PackedStateCarriesAConversionOnAtEveryCut)
{
    const std::string korean = "가나 abc 다\n";
    const std::string iso = glibc_convert(korean, "UTF-8", "ISO-2022-KR");
    const struct {
        const char *from, *to;
        uint32_t flags;
        std::string text;
    } cases[] = {
        {"UTF-8", "ISO2022-KR", 0, korean + "é"},
        {"UTF-8", "ISO2022-KR", ICVHOST_ILLEGAL_UNHEX | ICVHOST_NON_ID_UNHEX, "xIL--41 NI--4 IL--C3NI--A9 가"},
        {"UCS-4LE", "ISO2022-KR", ICVHOST_NON_ID_HEX, glibc_convert(korean + "é", "UTF-8", "UCS-4LE")},
        {"ISO2022-KR", "UTF-8", 0, iso + iso},
        {"ISO2022-KR", "UTF-8", ICVHOST_ILLEGAL_HEX | ICVHOST_ILLEGAL_UNHEX, iso + "\x0e\x7f\x21IL--41\x0f"},
        {"ISO2022-KR", "UCS-4LE", 0, iso},
    };
    for (const auto &c : cases) {
        Handle whole(c.from, c.to, c.flags);
        std::string expected;
        ASSERT_EQ(convert(whole.h, c.text, expected), 0u);
        expected += flush(whole.h);
        for (size_t cut = 0; cut <= c.text.size(); ++cut) {
            Handle first(c.from, c.to, c.flags), second(c.from, c.to, c.flags);
            std::string got;
            const size_t left = convert(first.h, c.text.substr(0, cut), got);
            uint64_t state = 0;
            ASSERT_EQ(icv_core_save_state(first.h, &state), 0) << "cut " << cut;
            ASSERT_EQ(icv_core_restore_state(second.h, state), 0) << "cut " << cut;
            convert(second.h, c.text.substr(cut - left), got);
            got += flush(second.h);
            ASSERT_EQ(hex_bytes(got), hex_bytes(expected)) << c.from << " to " << c.to << ", cut " << cut;
        }
    }
}

// A value that no handle of the pair saved changes nothing.
TEST(Core, RefusesAStateItDidNotSave)
{
    Handle forward("UTF-8", "ISO2022-KR", 0), reverse("ISO2022-KR", "UTF-8", 0);
    std::string out;
    convert(forward.h, "가", out);
    uint64_t state = 0;
    ASSERT_EQ(icv_core_save_state(forward.h, &state), 0);
    const uint64_t refused[] = {0, ~uint64_t{0}, state ^ (uint64_t{1} << 63), state | (uint64_t{1} << 46),
                                state | (uint64_t{7} << 24)};
    for (uint64_t bad : refused) {
        errno = 0;
        EXPECT_EQ(icv_core_restore_state(forward.h, bad), -1) << std::hex << bad;
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(icv_core_restore_state(reverse.h, state), -1); // another pair's
    out.clear();
    convert(forward.h, "나", out);
    EXPECT_EQ(hex_bytes(out), "33 2A"); // still designated and shifted
}

} // namespace
