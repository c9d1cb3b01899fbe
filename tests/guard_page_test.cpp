// SPDX-License-Identifier: MIT
// Output and input that end right where an inaccessible page begins.  Every
// write path of the modules is tried with every room from 0 to the bytes it
// needs plus 8: the call fits, or fails with E2BIG having written only whole
// characters, and a second call with the rest of the room completes it.
// Any byte written or read past the end would kill the test with SIGSEGV.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "descriptor.h"
#include "engine_harness.h"
#include "iso2022kr_bytes.h"

namespace {

using namespace std::string_literals;

constexpr size_t AMPLE = 4096;
constexpr size_t EXTRA_ROOM = 8;

Module &forward() { return Module::get(); }
Module &reverse() { return reverse_module(); }

Module &utf8_forward() { return utf8_forward_module(); }

Module &utf8_reverse() { return utf8_reverse_module(); }

// A conversion call, the input ending at a guard page and the output room
// too; `in` loses what the call consumed.
CallResult consume(Descriptor &cd, std::string &in, size_t room)
{
    const CallResult r = cd.convert(in, room);
    in.erase(0, in.size() - r.in_left);
    return r;
}

std::string concat(const std::vector<std::string> &units)
{
    std::string s;
    for (const std::string &u : units)
        s += u;
    return s;
}

// What a call with `room` bytes writes before E2BIG: the leading characters
// that fit whole.
std::string fitting(const std::vector<std::string> &units, size_t room)
{
    std::string s;
    for (const std::string &u : units) {
        if (s.size() + u.size() > room)
            break;
        s += u;
    }
    return s;
}

struct WritePath {
    const char *name;
    uint32_t flags;
    std::string before;             // converted first, with room to spare
    std::string input;              // converted by the call under test; empty: a flush
    std::vector<std::string> units; // what that call writes, character by character
    Module &(*module)() = forward;
};

void PrintTo(const WritePath &p, std::ostream *os) { *os << p.name; }

const std::string SI = KR_SI;

// The characters of a UTF-8 text, each in its bytes.
std::vector<std::string> characters(const std::string &utf8)
{
    std::vector<std::string> chars;
    for (unsigned char b : utf8) {
        if ((b & 0xC0) != 0x80)
            chars.emplace_back();
        chars.back() += static_cast<char>(b);
    }
    return chars;
}

// What UCS-4LE%ISO2022-KR writes for each character of a text, one call
// each, after `before`: the units of the same text read as UTF-8.
std::vector<std::string> iso2022kr_units(const std::string &before, const std::string &utf8)
{
    Descriptor cd(forward(), 0);
    std::string b = ucs4(before);
    EXPECT_FALSE(consume(cd, b, AMPLE).failed());
    std::vector<std::string> units;
    for (const std::string &c : characters(utf8)) {
        std::string in = ucs4(c);
        units.push_back(consume(cd, in, AMPLE).out);
    }
    return units;
}

const std::string ASCII_TEXT = "The quick brown fox jumps over the lazy dog, 40 times.";
const std::string HANGUL_TEXT = "가나다라마바사아자차카타파하거너더러머버서어저처커터퍼허";
const std::string MIXED_TEXT = "봄이 오면 꽃이 핀다 and the birds sing 새가 노래한다";
const std::string GREEK_CYRILLIC_TEXT = "αβγδ абвг";

// The UTF-8 modules' write paths: the runs (ASCII blocks, three-byte
// forms, the shifts between them) and the engine's, reading UTF-8 and
// writing it.
std::vector<WritePath> utf8_write_paths()
{
    const std::string iso_hangul = concat(iso2022kr_units("", HANGUL_TEXT));
    const std::string iso_mixed = concat(iso2022kr_units("", MIXED_TEXT));
    const std::string iso_greek = concat(iso2022kr_units("", GREEK_CYRILLIC_TEXT));
    // Runs that the reader takes in windows: more than 128 bytes, with room
    // for more than 128 characters.
    std::string hangul_windows, mixed_windows, ascii_windows;
    for (int i = 0; i < 10; ++i) {
        hangul_windows += HANGUL_TEXT;
        mixed_windows += i % 3 == 0 ? ASCII_TEXT : MIXED_TEXT;
        ascii_windows += ASCII_TEXT;
    }
    return {
        {"UTF-8 ASCII run", 0, "", ASCII_TEXT, characters(ASCII_TEXT), utf8_forward},
        {"UTF-8 ASCII run after SO", 0, "가", ASCII_TEXT, iso2022kr_units("가", ASCII_TEXT), utf8_forward},
        {"UTF-8 Hangul run", 0, "", HANGUL_TEXT, iso2022kr_units("", HANGUL_TEXT), utf8_forward},
        {"UTF-8 Hangul run after ASCII", 0, "A", MIXED_TEXT, iso2022kr_units("A", MIXED_TEXT), utf8_forward},
        {"UTF-8 Hangul windows", 0, "가", hangul_windows, iso2022kr_units("가", hangul_windows), utf8_forward},
        {"UTF-8 mixed windows", 0, "가", mixed_windows, iso2022kr_units("가", mixed_windows), utf8_forward},
        {"UTF-8 ASCII windows after SO", 0, "가", ascii_windows, iso2022kr_units("가", ascii_windows), utf8_forward},
        {"UTF-8 byte order mark",
         0,
         "",
         "\xEF\xBB\xBF"
         "A",
         {"A"},
         utf8_forward},
        {"UTF-8 hex string", CONV_NON_ID_HEX, "", "é", {hex_string("NI--", "\xC3\xA9")}, utf8_forward},
        {"UTF-8 illegal hex strings",
         CONV_ILLEGAL_HEX,
         "가",
         "\xED\xA0\x80",
         {SI + hex_string("IL--", "\xED"), hex_string("IL--", "\xA0"), hex_string("IL--", "\x80")},
         utf8_forward},
        {"UTF-8 substitution",
         CONV_ILLEGAL_SUBSTITUTE,
         "",
         "\xF0\x9F\x98"
         "b",
         {"?", "b"},
         utf8_forward},
        {"UTF-8 non-identical after SO", 0, "가", "é", {SI + "?"}, utf8_forward},
        {"UTF-8 flush SI", 0, "가", "", {SI}, utf8_forward},
        {"to UTF-8 ASCII run", 0, "", ASCII_TEXT, characters(ASCII_TEXT), utf8_reverse},
        {"to UTF-8 pairs", 0, "", iso_hangul, characters(HANGUL_TEXT), utf8_reverse},
        {"to UTF-8 pairs and ASCII", 0, "", iso_mixed, characters(MIXED_TEXT), utf8_reverse},
        {"to UTF-8 two-byte forms", 0, "", iso_greek, characters(GREEK_CYRILLIC_TEXT), utf8_reverse},
        {"to UTF-8 user-defined area", 0, "", "\x1b$)C\x0e\x49\x21\x7e\x7e", {"\uF700", "\uF7BB"}, utf8_reverse},
        {"to UTF-8 illegal hex string", CONV_ILLEGAL_HEX, "", "\x80", {hex_string("IL--", "\x80")}, utf8_reverse},
        {"to UTF-8 restored byte", CONV_NON_ID_UNHEX, "", "NI--41", {"A"}, utf8_reverse},
        {"to UTF-8 held values at flush", CONV_NON_ID_UNHEX, "NI-", "", {"NI-"}, utf8_reverse},
    };
}

std::vector<WritePath> write_paths()
{
    const std::string ga = ucs4("가");
    return {
        {"ASCII", 0, "", ucs4("A"), {"A"}},
        {"designation, SO and a pair", 0, "", ga, {"\x1b$)C\x0e\x30\x21"}},
        {"SO and a pair", 0, ucs4("가A"), ucs4("나"), {"\x0e\x33\x2a"}},
        {"a pair in SO", 0, ga, ucs4("나"), {"\x33\x2a"}},
        {"SI with a byte", 0, ga, ucs4("A"), {SI + "A"}},
        {"hex string", CONV_NON_ID_HEX, "", ucs4("é"), {hex_string("NI--", "\xE9\0\0\0"s)}},
        {"SI and a hex string", CONV_NON_ID_HEX, ga, ucs4("é"), {SI + hex_string("NI--", "\xE9\0\0\0"s)}},
        {"illegal hex string", CONV_ILLEGAL_HEX, "", ucs4le({0xD800}), {"IL--00IL--D8IL--00IL--00"}},
        {"substitution", CONV_ILLEGAL_SUBSTITUTE, "", ucs4le({0xD800}), {"?"}},
        {"SI and a substitution", CONV_ILLEGAL_SUBSTITUTE, ga, ucs4le({0xD800}), {SI + "?"}},
        {"non-identical ?", 0, ga, ucs4("é"), {SI + "?"}},
        {"restored byte", CONV_NON_ID_UNHEX, "", ucs4("NI--41"), {"A"}},
        {"restored byte in SO", CONV_NON_ID_UNHEX, ga, ucs4("NI--41"), {"A"}},
        // Held values that turn out not to be a hex string are written one
        // by one, each as a character of its own.
        {"held values, then a character", CONV_NON_ID_UNHEX, ucs4("NI-"), ucs4("x"), {"N", "I", "-", "x"}},
        {"held values after SO, then a pair",
         CONV_NON_ID_UNHEX,
         ga + ucs4("NI-"),
         ga,
         {SI + "N", "I", "-", "\x0e\x30\x21"}},
        {"flush SI", 0, ga, "", {SI}},
        {"held values at flush", CONV_NON_ID_UNHEX, ucs4("NI-"), "", {"NI-"}},
        {"held values after SO at flush", CONV_NON_ID_UNHEX, ga + ucs4("NI-"), "", {SI + "NI-"}},
    };
}

class WritePathTest : public testing::TestWithParam<WritePath> {};

TEST_P(WritePathTest, EveryRoomFitsOrFailsWithE2big)
{
    const WritePath &p = GetParam();
    const std::string expected = concat(p.units);
    for (size_t room = 0; room <= expected.size() + EXTRA_ROOM; ++room) {
        SCOPED_TRACE("room " + std::to_string(room));
        Descriptor cd(p.module(), p.flags);
        std::string before = p.before;
        if (!before.empty()) {
            ASSERT_FALSE(consume(cd, before, AMPLE).failed());
        }
        std::string in = p.input;
        const bool flushing = in.empty();

        const CallResult first = flushing ? cd.flush(room) : consume(cd, in, room);
        if (room >= expected.size()) {
            EXPECT_FALSE(first.failed()) << "errno " << first.err;
            EXPECT_EQ(first.out, expected);
            continue;
        }
        EXPECT_TRUE(first.failed());
        EXPECT_EQ(first.err, E2BIG);
        EXPECT_EQ(first.out, fitting(p.units, room));

        const size_t rest = expected.size() - first.out.size();
        const CallResult second = flushing ? cd.flush(rest) : consume(cd, in, rest);
        EXPECT_FALSE(second.failed()) << "errno " << second.err;
        EXPECT_EQ(first.out + second.out, expected);
    }
}

std::string test_name(const testing::TestParamInfo<WritePath> &info)
{
    std::string name;
    for (const char *c = info.param.name; *c; ++c)
        name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Module, WritePathTest, testing::ValuesIn(write_paths()), test_name);
INSTANTIATE_TEST_SUITE_P(Utf8Modules, WritePathTest, testing::ValuesIn(utf8_write_paths()), test_name);

// Input of the forward module that ends at a guard page, whole or with 1 to
// 3 stray bytes of one more character.
struct InputCase {
    uint32_t flags;
    std::string text;
};

TEST(GuardedInput, ForwardModuleNeverReadsPastTheInput)
{
    const std::vector<InputCase> cases = {
        {0, ""},
        {0, ucs4("봄이 오면 A")},
        {CONV_NON_ID_HEX, ucs4("café")},
        {CONV_ILLEGAL_HEX, ucs4le({0x41, 0xD800})},
        {CONV_ILLEGAL_SUBSTITUTE | CONV_ILLEGAL_HEX, ucs4le({0xFFFE})},
        {CONV_NON_ID_UNHEX, ucs4("aNI--4")},
        {CONV_NON_ID_UNHEX | CONV_ILLEGAL_UNHEX, ucs4("NI")},
    };
    const std::string stray = "\x00\xAC\x00"s;
    for (const InputCase &c : cases)
        for (size_t cut = 0; cut <= 3; ++cut) {
            SCOPED_TRACE("flags " + std::to_string(c.flags) + ", " + std::to_string(cut) + " stray bytes");
            Descriptor cd(forward(), c.flags);
            std::string in = c.text + stray.substr(0, cut);
            const CallResult o = consume(cd, in, AMPLE);
            if (cut == 0) {
                EXPECT_FALSE(o.failed()) << "errno " << o.err;
            } else {
                EXPECT_TRUE(o.failed());
                EXPECT_EQ(o.err, EINVAL);
            }
            EXPECT_EQ(o.in_left, cut);
        }
}

// UTF-8 input ending at a guard page after every byte of a text of ASCII,
// Hangul and longer forms: whole characters convert, a character cut by
// the end waits for the rest.
TEST(GuardedInput, Utf8ReaderNeverReadsPastTheInput)
{
    const std::string text = MIXED_TEXT + "é😀" + ASCII_TEXT + HANGUL_TEXT;
    size_t boundary = 0;
    for (size_t len = 0; len <= text.size(); ++len) {
        if (len == text.size() || (static_cast<unsigned char>(text[len]) & 0xC0) != 0x80)
            boundary = len;
        SCOPED_TRACE("input of " + std::to_string(len));
        Descriptor cd(utf8_forward(), CONV_NON_ID_HEX);
        std::string in = text.substr(0, len);
        const CallResult o = consume(cd, in, AMPLE);
        EXPECT_EQ(o.in_left, len - boundary);
        EXPECT_EQ(o.failed(), len != boundary);
        if (len != boundary) {
            EXPECT_EQ(o.err, EINVAL);
        }
    }
}

// The one-shot conversion, its input and its output both ending at a guard
// page and the output exactly as large as the result.
TEST(GuardedInput, OneShotNeverReadsOrWritesPastItsAreas)
{
    const std::string text = ucs4("가나A");
    const std::string expected = "\x1b$)C\x0e\x30\x21\x33\x2a\x0f"
                                 "A";
    const std::string stray = "\x41\x00\x00"s;
    for (int flags : {0, static_cast<int>(CONV_ILLEGAL_SUBSTITUTE)})
        for (size_t cut = 0; cut <= 3; ++cut) {
            SCOPED_TRACE("flags " + std::to_string(flags) + ", " + std::to_string(cut) + " stray bytes");
            const std::string in = text + stray.substr(0, cut);
            const bool substituted = cut > 0 && flags != 0;
            const bool incomplete = cut > 0 && !substituted;
            const std::string want = substituted ? expected + "?" : expected;
            // Stray bytes left behind a full output would be E2BIG; one byte
            // more lets the conversion meet them.
            const size_t room = want.size() + (incomplete ? 1 : 0);
            GuardedBuffer src(in.size());
            memcpy(src.data(), in.data(), in.size());
            GuardedBuffer dst(room);
            size_t in_len = in.size();
            size_t out_len = room;
            errno = 0;
            const size_t r = forward().icv_iconvstr(src.data(), &in_len, dst.data(), &out_len, flags);
            EXPECT_EQ(std::string(dst.data(), room - out_len), want);
            if (!incomplete) {
                EXPECT_NE(r, CALL_FAILED) << "errno " << errno;
                EXPECT_EQ(in_len, 0u);
            } else {
                EXPECT_EQ(r, CALL_FAILED);
                EXPECT_EQ(errno, EINVAL);
                EXPECT_EQ(in_len, cut);
            }
        }
}

// ISO-2022-KR input of the reverse module cut inside a designation or a
// pair, ending at a guard page: the reader waits for the rest.
TEST(GuardedInput, ReaderNeverReadsPastTheInput)
{
    const std::vector<std::string> cut_texts = {
        "\x1b", "\x1b$", "\x1b$)", "A\x1b$)", "\x1b$)C\x0e\x30", "\x0e\x30\x21\x30",
    };
    for (uint32_t flags : {0u, CONV_ILLEGAL_HEX | CONV_NON_ID_HEX, CONV_NON_ID_UNHEX | CONV_ILLEGAL_UNHEX})
        for (const std::string &text : cut_texts) {
            SCOPED_TRACE("flags " + std::to_string(flags) + ", input of " + std::to_string(text.size()));
            Descriptor cd(reverse(), flags);
            std::string in = text;
            const CallResult o = consume(cd, in, AMPLE);
            EXPECT_TRUE(o.failed());
            EXPECT_EQ(o.err, EINVAL);
            EXPECT_GT(o.in_left, 0u);
        }
    for (uint32_t flags : {0u, CONV_ILLEGAL_HEX})
        for (const std::string &text : {"\x1b$)C"s, "\x1b$)C\x0e"s, "\x0e\x30\x21"s, "\x0e\x30\x0f"s, "\x80"s}) {
            SCOPED_TRACE("flags " + std::to_string(flags) + ", whole input of " + std::to_string(text.size()));
            Descriptor cd(reverse(), flags);
            std::string in = text;
            const CallResult o = consume(cd, in, AMPLE);
            EXPECT_TRUE(!o.failed() || o.err == EILSEQ) << "errno " << o.err;
        }
}

} // namespace
