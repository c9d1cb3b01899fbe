// SPDX-License-Identifier: MIT
// The icvconv command end to end: the built binary run on real files and
// standard input, its output checked with the C library's iconv and ICU.
#include <fcntl.h>
#include <iconv.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "host_test_support.h"
#include "icu_oracle.h"
#include "program_run.h"

#define ICONV_PROGRAM "/usr/bin/iconv"

namespace {

using Result = ProgramResult;

// Runs the command with `input` on standard input; `env` overrides the
// environment (an empty value unsets).  Modules come from the build tree
// unless overridden, and the locale is C.
Result run_program(const std::string &program, const std::vector<std::string> &args, const std::string &input,
                   const std::map<std::string, std::string> &env)
{
    std::map<std::string, std::string> vars{{"ICVHOST_MODULE_DIR", ICV_MODULE_BUILD_DIR}, {"LC_ALL", "C"}};
    for (const auto &[k, v] : env)
        vars[k] = v;
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_captured(argv, input, environment_with(vars));
}

Result run(const std::vector<std::string> &args, const std::string &input = "",
           const std::map<std::string, std::string> &env = {})
{
    return run_program(ICVCONV_PATH, args, input, env);
}

// The C library's iconv(1), for the cases where the command behaves alike.
Result run_iconv(const std::vector<std::string> &args, const std::string &input = "")
{
    return run_program(ICONV_PROGRAM, args, input, {});
}

std::string glibc_decode(const std::string &iso) { return glibc_convert(iso, "ISO-2022-KR", "UTF-8"); }

bool seven_bit(const std::string &s)
{
    for (unsigned char c : s)
        if (c >= 0x80)
            return false;
    return true;
}

// Long Korean text whose characters fall across the chunk boundaries.
std::string long_text(size_t shift)
{
    std::string s(shift, 'x');
    const std::string sample = sample_text();
    while (s.size() < 3 * 64 * 1024)
        s += sample;
    return s;
}

TEST(Command, ForwardSampleFile)
{
    const std::string text = sample_text();
    const Result r = run({"-f", "UTF-8", "-t", "ISO-2022-KR", ICV_SOURCE_DIR "/samples/korean.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(seven_bit(r.out));
    EXPECT_EQ(r.out.rfind("\x1b$)C", 0), 0u);
    EXPECT_EQ(glibc_decode(r.out), text);
    EXPECT_EQ(icu_convert(r.out, "ISO-2022-KR", "UTF-8"), text);
}

TEST(Command, ReverseFromOtherEncoders)
{
    const std::string text = sample_text();
    const std::string encoded[] = {glibc_convert(text, "UTF-8", "ISO-2022-KR"),
                                   icu_convert(text, "UTF-8", "ISO-2022-KR")};
    for (const std::string &iso : encoded) {
        Result r = run({"-f", "ISO-2022-KR", "-t", "UTF-8"}, iso);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, text);
        r = run({"-f", "csISO2022KR", "-t", "UTF-16LE"}, iso);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, glibc_convert(text, "UTF-8", "UTF-16LE"));
    }
}

TEST(Command, InputEncodingsThroughTheLibrary)
{
    // The input side may be anything the C library reads; UTF-8 by default
    // when the locale's character set is ASCII.
    const std::string text = sample_text();
    const std::pair<const char *, std::string> inputs[] = {
        {nullptr, text},
        {"EUC-KR", glibc_convert(text, "UTF-8", "EUC-KR")},
        {"UTF-16", glibc_convert(text, "UTF-8", "UTF-16")},
        {"UCS-4LE", glibc_convert(text, "UTF-8", "UCS-4LE")},
    };
    for (const auto &[from, bytes] : inputs) {
        std::vector<std::string> args{"-t", "ISO-2022-KR"};
        if (from != nullptr)
            args.insert(args.end(), {"-f", from});
        const Result r = run(args, bytes);
        ASSERT_EQ(r.status, 0) << (from ? from : "default") << ": " << r.err;
        EXPECT_EQ(glibc_decode(r.out), text) << (from ? from : "default");
    }
}

TEST(Command, ErrorsNameTheInputPosition)
{
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string message;
        std::string converted; // UTF-8 of the output before the error
    };
    const std::string big = long_text(1);
    const std::string big_bytes = std::to_string(big.size() + 6);
    const std::string big_chars = std::to_string(glibc_convert(big, "UTF-8", "UCS-4LE").size() / 4 + 2);
    const std::vector<std::string> fwd{"-f", "UTF-8", "-t", "ISO-2022-KR"};
    const std::vector<std::string> rev{"-f", "ISO-2022-KR", "-t", "UTF-8"};
    const Case cases[] = {
        // A byte the input encoding rejects.
        {fwd,
         "한국 a\xff"
         "b",
         "illegal input sequence at byte offset 8, character offset 4", "한국 a"},
        // A character that the input decoder passes but the module rejects.
        {fwd,
         "한국 a\xef\xbf\xbe"
         "b",
         "cannot convert U+FFFE at byte offset 8, character offset 4", "한국 a"},
        {{"-f", "UTF-16", "-t", "ISO-2022-KR"},
         glibc_convert("한국 a\uFFFEb", "UTF-8", "UTF-16"),
         "cannot convert U+FFFE at byte offset 10, character offset 4",
         "한국 a"},
        {fwd, big + "가나\xef\xbf\xbe",
         "cannot convert U+FFFE at byte offset " + big_bytes + ", character offset " + big_chars, big + "가나"},
        // Through the pivot: positions in the EUC-KR file.
        {{"-f", "EUC-KR", "-t", "ISO-2022-KR"},
         glibc_convert("한국 a", "UTF-8", "EUC-KR") + "\xff"
                                                      "b",
         "illegal input sequence at byte offset 6, character offset 4",
         "한국 a"},
        // Illegal input dropped before it is not counted as characters.
        {{"--illegal=drop", "-f", "UTF-8", "-t", "ISO-2022-KR"},
         "가\xff\xe0\x80"
         "a é",
         "cannot convert U+00E9 at byte offset 8, character offset 3",
         "가a ?"},
        // Illegal ISO-2022-KR: a space while SO is in effect.
        {rev,
         "ab\x0e\x30\x21 \x0f"
         "c",
         "illegal input sequence at byte offset 5, character offset 3", "ab가"},
        {rev, "ab\x1b(B", "illegal input sequence at byte offset 2, character offset 2", "ab"},
    };
    for (const Case &c : cases) {
        const Result r = run(c.args, c.input);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_NE(r.err.find("icvconv: (standard input): " + c.message), std::string::npos) << r.err;
        const bool to_iso = c.args.back() == "ISO-2022-KR";
        EXPECT_EQ(to_iso ? glibc_decode(r.out) : r.out, c.converted) << c.message;
    }
    // The text before the error ends in the initial shift state.
    const Result r = run(fwd, "한\xff");
    EXPECT_EQ(r.out, "\x1b$)C\x0e\x47\x51\x0f");
}

TEST(Command, FileCutInsideACharacter)
{
    TempDir dir;
    const std::string text = "한국어";
    const std::string iso = glibc_convert(text, "UTF-8", "ISO-2022-KR");
    struct Case {
        std::vector<std::string> args;
        std::string bytes;
        std::string position;
        std::string converted;
    };
    const Case cases[] = {
        {{"-f", "UTF-8", "-t", "ISO-2022-KR"}, text.substr(0, 7), "byte offset 6, character offset 2", "한국"},
        // Cut inside the last pair (glibc's output ends with SI).
        {{"-f", "ISO-2022-KR", "-t", "UTF-8"},
         iso.substr(0, iso.size() - 2),
         "byte offset " + std::to_string(iso.size() - 3) + ", character offset 2",
         "한국"},
        {{"-f", "ISO-2022-KR", "-t", "UTF-8"}, "ab\x1b$)", "byte offset 2, character offset 2", "ab"},
        // -c and //IGNORE report the cut, as iconv(1) does.
        {{"-c", "-f", "UTF-8", "-t", "ISO-2022-KR"}, text.substr(0, 8), "byte offset 6, character offset 2", "한국"},
        {{"-f", "UTF-8", "-t", "ISO-2022-KR//IGNORE"}, text.substr(0, 8), "byte offset 6, character offset 2", "한국"},
        {{"-c", "-f", "ISO-2022-KR", "-t", "UTF-8"}, "ab\x1b$)", "byte offset 2, character offset 2", "ab"},
    };
    for (const Case &c : cases) {
        write_file(dir.file("cut.txt"), c.bytes);
        std::vector<std::string> args = c.args;
        args.push_back(dir.file("cut.txt"));
        const Result r = run(args);
        EXPECT_EQ(r.status, 1) << c.position;
        EXPECT_NE(r.err.find(dir.file("cut.txt") + ": incomplete character or shift sequence at end of input, " +
                             c.position),
                  std::string::npos)
            << r.err;
        const bool to_iso = c.args.back().starts_with("ISO-2022-KR");
        EXPECT_EQ(to_iso ? glibc_decode(r.out) : r.out, c.converted) << c.position;
    }
    // Under an illegal-input policy the cut character is illegal input: its
    // bytes are dropped, one "?", or a hex string each, so that
    // --restore-hex gives the file back.
    const struct {
        std::vector<std::string> args;
        std::string bytes;
        std::string converted; // UTF-8 of the output
    } policies[] = {
        {{"-f", "UTF-8", "-t", "ISO-2022-KR", "--illegal=hex"}, text.substr(0, 8), "한국IL--ECIL--96"},
        {{"-f", "UTF-8", "-t", "ISO-2022-KR", "--illegal=substitute"}, text.substr(0, 8), "한국?"},
        // A lead byte that the cut character's lead ends is illegal input
        // of its own, in front of the cut.
        {{"-f", "UTF-8", "-t", "ISO-2022-KR", "--illegal=hex"}, "a\xec\xd3", "aIL--ECIL--D3"},
        {{"-f", "UTF-8", "-t", "ISO-2022-KR", "--illegal=hex"}, "\xf0\x9f\xd3", "IL--F0IL--9FIL--D3"},
        {{"-f", "UTF-8", "-t", "ISO-2022-KR", "--illegal=substitute"}, "\xec\xd3", "??"},
        {{"-f", "UTF-8", "-t", "ISO-2022-KR", "--illegal=drop"}, "\xec\xb0\xd3", ""},
        {{"-f", "ISO-2022-KR", "-t", "UTF-8", "--illegal=hex"}, "ab\x1b$)", "abIL--1BIL--24IL--29"},
        {{"-f", "ISO-2022-KR", "-t", "UTF-8", "--illegal=drop"}, "ab\x1b$)", "ab"},
    };
    for (const auto &c : policies) {
        write_file(dir.file("cut.txt"), c.bytes);
        std::vector<std::string> args = c.args;
        args.push_back(dir.file("cut.txt"));
        const Result r = run(args);
        EXPECT_EQ(r.status, 0) << c.converted << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.converted;
        EXPECT_EQ(c.args[1] == "UTF-8" ? glibc_decode(r.out) : r.out, c.converted);
    }
}

TEST(Command, Policies)
{
    struct Case {
        std::vector<std::string> args;
        std::string expected; // UTF-8 of the output
    };
    // An illegal byte and a character without KS X 1001 counterpart; hex
    // strings spell the bytes of the file (é is C3 A9 in UTF-8).
    const std::string input = "한\xff국é";
    const Case forward[] = {
        {{"-c"}, "한국"},
        {{"--illegal=drop", "--non-identical=drop"}, "한국"},
        {{"--illegal=substitute", "--non-identical=question"}, "한?국?"},
        {{"--illegal=hex", "--non-identical=hex"}, "한IL--FF국NI--C3NI--A9"},
        {{"--illegal=drop", "--non-identical=question"}, "한국?"},
    };
    for (const Case &c : forward) {
        std::vector<std::string> args{"-f", "UTF-8", "-t", "ISO-2022-KR"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = run(args, input);
        ASSERT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
        EXPECT_EQ(glibc_decode(r.out), c.expected) << c.args[0];
    }
    Result r = run({"-f", "UTF-8", "-t", "ISO-2022-KR//IGNORE"}, input);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(glibc_decode(r.out), "한국");
    // Through the pivot, the hex strings spell the UCS-4LE value.
    r = run({"-f", "UTF-16LE", "-t", "ISO-2022-KR", "--non-identical=hex"}, glibc_convert("é", "UTF-8", "UTF-16LE"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(glibc_decode(r.out), "NI--E9NI--00NI--00NI--00");

    // The reverse direction: an illegal byte (0x80) in the ISO-2022-KR
    // input, and Hangul, which ASCII lacks.
    const std::string iso = "\x1b$)C\x0e\x47\x51\x0f\x80"
                            "A";
    const Case reverse[] = {
        {{"-c", "-t", "ASCII"}, "A"},
        {{"--illegal=substitute", "--non-identical=question", "-t", "ASCII"}, "??A"},
        {{"--illegal=drop", "--non-identical=hex", "-t", "ASCII"}, "NI--5CNI--D5NI--00NI--00A"},
        {{"--illegal=drop", "-t", "ASCII//IGNORE"}, "A"},
        {{"-c", "-t", "UTF-8"}, "한A"},
        // The reader's illegal sequence holds the SI before the byte.
        {{"--illegal=hex", "-t", "UTF-8"}, "한IL--0FIL--80A"},
        {{"-t", "ASCII//TRANSLIT//IGNORE"}, "?A"},
    };
    for (const Case &c : reverse) {
        std::vector<std::string> args{"-f", "ISO-2022-KR"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        r = run(args, iso);
        ASSERT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
        EXPECT_EQ(r.out, c.expected) << c.args[0];
    }
}

// With the transliteration module where the engine looks for it (a build
// of the module whose fixed path points into the build tree).
TEST(Command, TransliteratesWhenTheModuleIsThere)
{
    const std::string input = "café — 갂\n";
    // é, EM DASH and a syllable outside KS X 1001: "e", HORIZONTAL BAR, and
    // the make-up sequence HANGUL FILLER, KIYEOK, A, SSANGKIYEOK.
    const std::string transliterated = "cafe \x1B$)C\x0E!*\x0F \x0E$T$!$?$\"\x0F\n";
    const std::string summary = "icvconv: 3 characters had no counterpart and were transliterated\n";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
        std::string in = ""; // input instead of the common one
    } cases[] = {
        {{"-t", "ISO-2022-KR//TRANSLIT"}, 0, transliterated, summary},
        // //TRANSLIT//IGNORE drops illegal input too; what transliteration
        // cannot handle is still "?" and counted.
        {{"-t", "ISO-2022-KR//TRANSLIT//IGNORE"}, 0, transliterated, summary, "café\xff — 갂\n"},
        {{"-t", "ISO-2022-KR//TRANSLIT//IGNORE"},
         0,
         "cafe?\n",
         "icvconv: 2 characters had no counterpart: 1 was transliterated, 1 was written as \"?\"\n",
         "café\xff😀\n"},
        // -c with //TRANSLIT: what transliteration cannot handle is dropped.
        {{"-t", "ISO-2022-KR//TRANSLIT", "-c"},
         0,
         "cafe \x1B$)C\x0E!*\x0F\n",
         "icvconv: 3 characters had no counterpart: 2 were transliterated, 1 was dropped\n",
         "café\xff —😀\n"},
        {{"-t", "ISO-2022-KR//TRANSLIT//IGNORE", "-c"},
         0,
         "cafe\n",
         "icvconv: 2 characters had no counterpart: 1 was transliterated, 1 was dropped\n",
         "café😀\n"},
        {{"-t", "ISO-2022-KR", "--non-identical=translit"}, 0, transliterated, summary},
        {{"-t", "ISO-2022-KR", "--non-identical=translit", "-s"}, 0, transliterated, ""},
        // No policy chosen: the first such character is an error.
        {{"-t", "ISO-2022-KR"},
         1,
         "caf? ? ?\n",
         "icvconv: (standard input): cannot convert U+00E9 at byte offset 3, character offset 3\n"
         "icvconv: 3 characters had no counterpart and were written as \"?\"\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args{"-f", "UTF-8"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = run_program(ICVCONV_LOCAL_TRANSLIT_PATH, args, c.in.empty() ? input : c.in, {});
        EXPECT_EQ(r.status, c.status) << c.args[1] << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[1];
        EXPECT_EQ(r.err, c.err) << c.args[1];
    }
}

// Any file, invalid UTF-8 included, goes to 7-bit ISO-2022-KR and back byte
// for byte: hex strings spell the bytes of the file, and --restore-hex
// writes them into the UTF-8 output.  Left out are what cannot come back:
// U+FEFF (the reader drops it), U+3400..U+3D2D (read back as syllables)
// and literal hex strings.
TEST(Command, RoundTripOfAnyFile)
{
    auto sanitize = [](std::string s) {
        for (size_t i = 0; i + 2 < s.size(); ++i) {
            const auto b0 = static_cast<unsigned char>(s[i]), b1 = static_cast<unsigned char>(s[i + 1]);
            if (b0 == 0xEF && b1 == 0xBB)
                s[i + 1] = '\xBA';
            if (b0 == 0xE3 && b1 >= 0x90 && b1 <= 0xB4)
                s[i + 1] = '\x80';
        }
        return s;
    };
    std::mt19937 rng(15);
    std::vector<std::pair<std::string, std::string>> files;
    for (size_t size : {1u, 7u, 1000u, 200000u}) {
        std::string bytes(size, '\0');
        for (char &c : bytes)
            c = static_cast<char>(rng());
        files.emplace_back("random " + std::to_string(size), sanitize(bytes));
    }
    // Korean text with bad bytes and cut characters put in, and characters
    // without KS X 1001 counterpart; it ends inside a character.
    const std::string bad[] = {"\xff", "\x80", "\xed\x95", "\xf0\x9f\x98", "\xc0\xaf", "\xed\xa0\x80", "é", "😀"};
    std::string text = long_text(0);
    for (size_t at = 17; at < text.size(); at += 997)
        text.insert(at, bad[at % std::size(bad)]);
    files.emplace_back("Korean with bad bytes", text + "\xea\xb5");
    TempDir dir;
    for (const auto &[what, bytes] : files) {
        ASSERT_EQ(bytes.find("IL--"), std::string::npos) << what;
        ASSERT_EQ(bytes.find("NI--"), std::string::npos) << what;
        write_file(dir.file("in"), bytes);
        const Result fwd = run({"-f", "UTF-8", "-t", "ISO-2022-KR", "--illegal=hex", "--non-identical=hex", "-s", "-o",
                                dir.file("iso"), dir.file("in")});
        ASSERT_EQ(fwd.status, 0) << what << ": " << fwd.err;
        const std::string iso = read_file(dir.file("iso"));
        EXPECT_TRUE(seven_bit(iso)) << what;
        // Through a pipe as well as from a file.
        const Result back = run({"-f", "ISO-2022-KR", "-t", "UTF-8", "--restore-hex"}, iso);
        ASSERT_EQ(back.status, 0) << what << ": " << back.err;
        EXPECT_TRUE(back.out == bytes) << what << ": the bytes differ";
    }
}

TEST(Command, LargeFilesAcrossChunks)
{
    TempDir dir;
    for (size_t shift = 0; shift < 3; ++shift) {
        const std::string text = long_text(shift);
        write_file(dir.file("big.txt"), text);
        Result r = run({"-f", "UTF-8", "-t", "ISO-2022-KR", dir.file("big.txt")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(glibc_decode(r.out), text) << shift;
    }
    // ISO-2022-KR input with a designation on every line, so that
    // designations, shifts and pairs fall on the chunk boundaries.
    for (size_t shift = 0; shift < 8; ++shift) {
        const std::string text = long_text(shift);
        std::string iso;
        for (size_t i = 0; i < text.size();) {
            const size_t end = std::min(text.find('\n', i), text.size() - 1) + 1;
            iso += glibc_convert(text.substr(i, end - i), "UTF-8", "ISO-2022-KR");
            i = end;
        }
        write_file(dir.file("big.iso"), iso);
        Result r = run({"-f", "ISO-2022-KR", "-t", "UTF-8", dir.file("big.iso")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, text) << shift;
    }
}

TEST(Command, SeveralFilesAndOutputFile)
{
    TempDir dir;
    const std::string first = "첫째 줄\n";
    const std::string second = "둘째 줄, second line\n";
    write_file(dir.file("1.txt"), first);
    write_file(dir.file("2.txt"), second);
    Result r =
        run({"-f", "UTF-8", "-t", "ISO-2022-KR", "-o", dir.file("out.iso"), dir.file("1.txt"), "-", dir.file("2.txt")},
            first);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string iso = read_file(dir.file("out.iso"));
    EXPECT_EQ(glibc_decode(iso), first + first + second);
    r = run({"-f", "ISO-2022-KR", "-t", "UTF-8", dir.file("out.iso"), dir.file("out.iso")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, first + first + second + first + first + second);
}

// The command converts with the core linked into it: no module directory
// is looked at, not even one named in the environment.
TEST(Command, NeedsNoModules)
{
    TempDir empty;
    const std::string korean = "한국어 abc\n";
    const std::string iso = glibc_convert(korean, "UTF-8", "ISO-2022-KR");
    const struct {
        const char *from, *to;
        std::string in, out;
    } cases[] = {
        {"UTF-8", "ISO-2022-KR", korean, iso},
        {"ISO-2022-KR", "UTF-8", iso, korean},
        {"EUC-KR", "ISO-2022-KR", glibc_convert(korean, "UTF-8", "EUC-KR"), iso},
        {"ISO-2022-KR", "UTF-16LE", iso, glibc_convert(korean, "UTF-8", "UTF-16LE")},
    };
    for (const auto &c : cases) {
        const Result r = run({"-f", c.from, "-t", c.to}, c.in, {{"ICVHOST_MODULE_DIR", empty.str()}});
        EXPECT_EQ(r.status, 0) << c.from << " to " << c.to << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.from << " to " << c.to;
    }
    const Result r = run({"-l"}, "", {{"ICVHOST_MODULE_DIR", empty.str()}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Conversions built in:\nISO2022-KR -> UCS-4LE\n"), std::string::npos) << r.out;
}

TEST(Command, UsageAndRefusals)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_part;
        std::string err_part;
    };
    const Case cases[] = {
        {{"-l"}, 0, "ISO2022-KR -> UCS-4LE\nISO2022-KR -> UTF-8\nUCS-4LE -> ISO2022-KR\nUTF-8 -> ISO2022-KR\n", ""},
        {{"--help"}, 0, "Usage: icvconv", ""},
        {{"--version"}, 0, "icvconv (iso2022kr-iconv) ", ""},
        {{"-f", "UTF-8", "-t", "UTF-16"}, 64, "", "one side of the conversion must be ISO-2022-KR"},
        {{"-t", "ISO-2022-KR"}, 0, "abc", ""},
        {{"-f", "NO-SUCH-CODE", "-t", "ISO-2022-KR"}, 1, "", "encoding 'NO-SUCH-CODE' is not supported"},
        {{"-t", "ISO-2022-KR//BOGUS"}, 64, "", "unknown suffix"},
        {{"--illegal=maybe", "-t", "ISO-2022-KR"}, 64, "", "invalid --illegal policy"},
        {{"--bogus"}, 64, "", "invalid option"},
        {{"-t", "ISO-2022-KR", "/no/such/file"}, 1, "", "cannot open input file '/no/such/file'"},
    };
    for (const Case &c : cases) {
        const Result r = run(c.args, "abc");
        EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.err;
        EXPECT_NE(r.out.find(c.out_part), std::string::npos) << c.args[0] << ": " << r.out;
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << c.args[0] << ": " << r.err;
    }
}

} // namespace

namespace {

// The findings a new user makes, end to end: -o, exit status on lossy
// conversion, iconv(1)'s options, several inputs, positions, warnings.
// Paths in the arguments are written {DIR}/name; the directory holds
// a.txt and b.txt (Korean), bad.txt (an illegal byte), e.txt ("café") and
// out.txt ("keep") at the start of each case.
TEST(Command, Findings)
{
    struct Case {
        std::string what;
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string err_part; // part of standard error; "" for none at all
        std::string out_file; // out.txt afterwards, UTF-8 of it when it is ISO-2022-KR
        bool like_iconv;      // iconv(1) exits alike and writes the same
    };
    const std::string a = "첫째 줄\n", b = "둘째 줄\n";
    const std::vector<std::string> fwd{"-f", "UTF-8", "-t", "ISO-2022-KR"};
    const std::vector<std::string> rev{"-f", "ISO-2022-KR", "-t", "UTF-8"};
    auto with = [](std::vector<std::string> base, const std::vector<std::string> &more) {
        base.insert(base.end(), more.begin(), more.end());
        return base;
    };
    const Case cases[] = {
        // -o
        {"-o onto its input", with(fwd, {"-o", "{DIR}/a.txt", "{DIR}/a.txt"}), "", 0, "", "", false},
        {"-o, typo in -f",
         {"-f", "UTF-9", "-t", "ISO-2022-KR", "-o", "{DIR}/out.txt", "{DIR}/a.txt"},
         "",
         1,
         "encoding 'UTF-9' is not supported",
         "keep",
         false},
        {"-o, missing input", with(fwd, {"-o", "{DIR}/out.txt", "{DIR}/a.txt", "{DIR}/none.txt"}), "", 1,
         "cannot open input file '{DIR}/none.txt'", "keep", false},
        {"-o, illegal input", with(fwd, {"-o", "{DIR}/out.txt", "{DIR}/a.txt", "{DIR}/bad.txt"}), "", 1,
         "{DIR}/bad.txt: illegal input sequence at byte offset 3, character offset 3", "keep", false},
        {"-o, no counterpart", with(fwd, {"-o", "{DIR}/out.txt", "{DIR}/e.txt"}), "", 1,
         "{DIR}/e.txt: cannot convert U+00E9 at byte offset 3, character offset 3", "keep", false},
        {"-o, conflicting policies", with(fwd, {"-o", "{DIR}/out.txt", "-c", "--non-identical=hex", "{DIR}/a.txt"}), "",
         64, "conflicting policies", "keep", false},
        {"-o, good run", with(fwd, {"-o", "{DIR}/out.txt", "{DIR}/a.txt", "{DIR}/b.txt"}), "", 0, "", a + b, false},
        {"-o /dev/full", with(fwd, {"-o", "/dev/full", "{DIR}/a.txt"}), "", 1, "write error on /dev/full", "keep",
         false},
        {"-o onto a directory", with(fwd, {"-o", "{DIR}", "{DIR}/a.txt"}), "", 1, "it is a directory", "keep", false},
        {"-o /dev/null", with(fwd, {"-o", "/dev/null", "{DIR}/a.txt"}), "", 0, "", "keep", false},
        // Lossy is not success.
        {"no counterpart, no policy",
         {"-t", "ISO-2022-KR"},
         "café\n",
         1,
         "(standard input): cannot convert U+00E9 at byte offset 3, character offset 3",
         "keep",
         false},
        {"-c",
         {"-c", "-t", "ISO-2022-KR"},
         "café\n",
         0,
         "icvconv: 1 character had no counterpart and was dropped\n",
         "keep",
         false},
        {"-c -s", {"-c", "-s", "-t", "ISO-2022-KR"}, "café\n", 0, "", "keep", false},
        {"//IGNORE",
         {"-t", "ISO-2022-KR//IGNORE"},
         "é é é\n",
         0,
         "icvconv: 3 characters had no counterpart and were dropped\n",
         "keep",
         false},
        {"--non-identical=question",
         {"--non-identical=question", "-t", "ISO-2022-KR"},
         "é é é\n",
         0,
         "icvconv: 3 characters had no counterpart and were written as \"?\"\n",
         "keep",
         false},
        {"--non-identical=hex",
         {"--non-identical=hex", "-t", "ISO-2022-KR"},
         "é\n",
         0,
         "icvconv: 1 character had no counterpart and was written as \"NI--XX\" hex strings\n",
         "keep",
         false},
        {"reverse, no counterpart in ASCII",
         {"-f", "ISO-2022-KR", "-t", "ASCII", "{DIR}/a.iso"},
         "",
         1,
         "{DIR}/a.iso: cannot convert U+CCAB at byte offset 5, character offset 0",
         "keep",
         false},
        // iconv(1)'s options.
        {"-s", with(rev, {"-s", "{DIR}/a.iso"}), "", 0, "", "keep", true},
        {"--silent", with(rev, {"--silent", "{DIR}/a.iso"}), "", 0, "", "keep", true},
        {"--verbose", with(rev, {"--verbose", "{DIR}/a.iso", "{DIR}/b.iso"}), "", 0,
         "converting with the conversion core from ISO2022-KR to UTF-8\n{DIR}/a.iso:\n{DIR}/b.iso:\n", "keep", true},
        // The route: UTF-8, by any name and as the locale's default, goes
        // straight through its module; other encodings through UCS-4LE.
        {"--verbose, UTF-8 in", with(fwd, {"--verbose", "{DIR}/a.txt"}), "", 0,
         "converting with the conversion core from UTF-8 to ISO2022-KR\n{DIR}/a.txt:\n", "keep", false},
        {"--verbose, utf8 in",
         {"-f", "utf8", "-t", "ISO-2022-KR", "--verbose"},
         a,
         0,
         "converting with the conversion core from UTF-8 to ISO2022-KR\n",
         "keep",
         false},
        {"--verbose, the locale's UTF-8",
         {"-t", "ISO-2022-KR", "--verbose"},
         a,
         0,
         "converting with the conversion core from UTF-8 to ISO2022-KR\n",
         "keep",
         false},
        {"--verbose, the locale's UTF-8 out",
         {"-f", "ISO-2022-KR", "--verbose", "{DIR}/a.iso"},
         "",
         0,
         "converting with the conversion core from ISO2022-KR to UTF-8\n",
         "keep",
         false},
        {"--verbose, EUC-KR in",
         {"-f", "EUC-KR", "-t", "ISO-2022-KR", "--verbose"},
         "abc",
         0,
         "converting with the C library's iconv from EUC-KR to UCS-4LE, then the conversion core from UCS-4LE to "
         "ISO2022-KR\n",
         "keep",
         false},
        {"--verbose, EUC-KR out",
         {"-f", "ISO-2022-KR", "-t", "EUC-KR", "--verbose", "{DIR}/a.iso"},
         "",
         0,
         "converting with the conversion core from ISO2022-KR to UCS-4LE, then the C library's iconv from UCS-4LE "
         "to EUC-KR\n",
         "keep",
         false},
        {"-?", {"-?"}, "", 0, "", "keep", false},
        {"--help", {"--help"}, "", 0, "", "keep", false},
        {"--usage", {"--usage"}, "", 0, "", "keep", false},
        {"-V", {"-V"}, "", 0, "", "keep", false},
        {"--version", {"--version"}, "", 0, "", "keep", false},
        {"-f without its argument", {"-f"}, "", 64, "option -f needs an encoding name", "keep", false},
        {"-t without its argument", {"-f", "UTF-8", "-t"}, "", 64, "option -t needs an encoding name", "keep", false},
        {"wrong pair",
         {"-f", "UTF-8", "-t", "EUC-KR"},
         "",
         64,
         "one side of the conversion must be ISO-2022-KR",
         "keep",
         false},
        // Several inputs.
        {"a missing file among three", with(rev, {"{DIR}/a.iso", "{DIR}/none.iso", "{DIR}/b.iso"}), "", 1,
         "cannot open input file '{DIR}/none.iso'", "keep", true},
        {"illegal input stops the run", with(rev, {"{DIR}/a.iso", "{DIR}/bad.txt", "{DIR}/b.iso"}), "", 1,
         "illegal input sequence at byte offset 3", "keep", true},
        // Positions of illegal ISO-2022-KR: the pair, not the designation or SO.
        {"undefined pair after SO", rev, "\x1b$)C\x0e\x2d\x21", 1,
         "illegal input sequence at byte offset 5, character offset 0", "keep", false},
        {"undefined pair later", rev, "ab\x1b$)C\x0e\x30\x21\x2d\x21", 1,
         "illegal input sequence at byte offset 9, character offset 3", "keep", false},
        {"byte 0x80 after SI", rev, "\x1b$)C\x0e\x30\x21\x0f\x80", 1,
         "illegal input sequence at byte offset 8, character offset 1", "keep", false},
        // Refusals.
        {"--restore-hex reading ISO-2022-KR into EUC-KR",
         {"-f", "ISO-2022-KR", "-t", "EUC-KR", "--restore-hex"},
         "",
         64,
         "--restore-hex works only",
         "keep",
         false},
        {"--illegal twice", with(fwd, {"--illegal=drop", "--illegal=hex"}), "", 64,
         "conflicting policies: --illegal=drop and --illegal=hex", "keep", false},
    };
    for (const Case &c : cases) {
        TempDir dir;
        const auto subst = [&dir](std::string s) {
            for (size_t at = s.find("{DIR}"); at != std::string::npos; at = s.find("{DIR}"))
                s.replace(at, 5, dir.str());
            return s;
        };
        write_file(dir.file("a.txt"), a);
        write_file(dir.file("b.txt"), b);
        write_file(dir.file("a.iso"), glibc_convert(a, "UTF-8", "ISO-2022-KR"));
        write_file(dir.file("b.iso"), glibc_convert(b, "UTF-8", "ISO-2022-KR"));
        write_file(dir.file("bad.txt"), "abc\xff"
                                        "def\n");
        write_file(dir.file("e.txt"), "café\n");
        write_file(dir.file("out.txt"), "keep");
        std::vector<std::string> args;
        for (const std::string &arg : c.args)
            args.push_back(subst(arg));
        const Result r = run(args, c.input);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
        if (c.err_part.empty())
            EXPECT_EQ(r.err, "") << c.what;
        else
            EXPECT_NE(r.err.find(subst(c.err_part)), std::string::npos) << c.what << ": " << r.err;
        if (c.out_file != "keep") {
            const std::string name = c.what == "-o onto its input" ? "a.txt" : "out.txt";
            const std::string want = c.out_file.empty() ? a : c.out_file;
            EXPECT_EQ(glibc_decode(read_file(dir.file(name))), want) << c.what;
        } else {
            EXPECT_EQ(read_file(dir.file("out.txt")), "keep") << c.what;
        }
        size_t files = 0;
        for (const auto &e : std::filesystem::directory_iterator(dir.path()))
            files += e.path().filename().string()[0] == '.' ? 100 : 1;
        EXPECT_EQ(files, 7u) << c.what << ": a temporary file is left";
        if (c.like_iconv) {
            const Result peer = run_iconv(args, c.input);
            EXPECT_EQ(r.status, peer.status) << c.what;
            EXPECT_EQ(r.out, peer.out) << c.what;
        }
    }
}

// iconv(1)'s informational options exit as iconv(1) does.
TEST(Command, InformationalOptionsExitLikeIconv)
{
    for (const char *opt : {"-?", "--help", "--usage", "-V", "--version"}) {
        const Result r = run({opt});
        EXPECT_EQ(r.status, run_iconv({opt}).status) << opt;
        EXPECT_NE(r.out, "") << opt;
        EXPECT_EQ(r.err, "") << opt;
    }
    const Result r = run({"-f"});
    EXPECT_EQ(r.status, run_iconv({"-f"}).status);
}

// The transliteration module is not at the engine's path: one warning,
// unless -s.
TEST(Command, WarnsWhenTransliterationIsMissing)
{
    if (access(ICV_TRANSLIT_PATH, F_OK) == 0)
        GTEST_SKIP() << "the transliteration module is installed at " << ICV_TRANSLIT_PATH;
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"-t", "ISO-2022-KR//TRANSLIT"}, {"-t", "ISO-2022-KR", "--non-identical=translit"}}) {
        Result r = run(args, "café é\n");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "caf? ?\n");
        EXPECT_EQ(r.err, std::string("icvconv: the transliteration module is not installed at ") + ICV_TRANSLIT_PATH +
                             ", so characters without counterpart are written as \"?\"; install it with 'cmake "
                             "--install BUILD_DIR --component translit'\n"
                             "icvconv: 2 characters had no counterpart and were written as \"?\"\n");
        std::vector<std::string> silent = args;
        silent.push_back("-s");
        r = run(silent, "café é\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
    }
}

// -l names the module's names and aliases and the other side.
TEST(Command, ListsWhatCanBeUsed)
{
    const Result r = run({"-l"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *name : {"ISO-2022-KR", "ISO2022KR", "ISO_2022_KR", "csISO2022KR"})
        EXPECT_NE(r.out.find(std::string(" ") + name), std::string::npos) << name;
    EXPECT_NE(r.out.find("UTF-8 directly, by any of these names: UTF-8 UTF8"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("any other encoding of the C library's iconv"), std::string::npos) << r.out;
}

// Positions of characters without counterpart found far into a file, in a
// stateful input encoding, from a file and from a pipe-like stream.
TEST(Command, PositionsFarIntoAFile)
{
    TempDir dir;
    const std::string big = long_text(1);
    const std::string text = big + "가é";
    const std::string utf16 = glibc_convert(text, "UTF-8", "UTF-16");
    write_file(dir.file("big.utf16"), utf16);
    const size_t chars = glibc_convert(big, "UTF-8", "UCS-4LE").size() / 4 + 1;
    const Result r = run({"-f", "UTF-16", "-t", "ISO-2022-KR", dir.file("big.utf16")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot convert U+00E9 at byte offset " + std::to_string(2 + 2 * chars) +
                         ", character offset " + std::to_string(chars)),
              std::string::npos)
        << r.err;
    EXPECT_EQ(glibc_decode(r.out), big + "가?");
}

// Reading ISO-2022-KR, a character the target lacks far behind the last
// shift: from a file and through a pipe, where the stretch before it is
// decoded again from the batch's start in the shift state that fits.
TEST(Command, PositionsFarBehindTheShift)
{
    TempDir dir;
    std::string cyrillic;
    for (int i = 0; i < 40000; ++i)
        cyrillic += "абвгд";
    write_file(dir.file("far.iso"), glibc_convert(cyrillic + "가", "UTF-8", "ISO-2022-KR"));
    const std::string message = "cannot convert U+AC00 at byte offset 400005, character offset 200000";
    Result r = run({"-f", "ISO-2022-KR", "-t", "ISO-8859-5", dir.file("far.iso")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    r = run_program("/bin/sh",
                    {"-c", "cat " + dir.file("far.iso") + " | " ICVCONV_PATH " -f ISO-2022-KR -t ISO-8859-5"}, "", {});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, glibc_convert(cyrillic, "UTF-8", "ISO-8859-5") + "?");
}

// Each input file starts afresh: converting f1 f2 gives what converting
// each gives, whatever state f1 left the stages in.
TEST(Command, EachFileStartsAfresh)
{
    TempDir dir;
    const struct {
        std::vector<std::string> args;
        std::string first, second;
    } cases[] = {
        {{"-f", "ISO-2022-KR", "-t", "UTF-8", "--illegal=hex"}, "abc\x1b$)C", "\x80xyz"},
        {{"-f", "ISO-2022-KR", "-t", "UTF-8", "--illegal=hex", "--restore-hex"}, "abc\x1b$)C\x0e", "\x0e\x80xyz"},
        {{"-f", "ISO-2022-KR", "-t", "UTF-16LE", "--illegal=hex"}, "\x1b$)C\x0e\x30\x21", "\x80xyz"},
        {{"-f", "UTF-8", "-t", "ISO-2022-KR", "--restore-hex"}, "IL--4", "1 ok"},
        {{"-f", "UTF-8", "-t", "ISO-2022-KR"}, "가", "나a"},
        {{"-f", "EUC-KR", "-t", "ISO-2022-KR"}, "\xb0\xa1", "\xb3\xaa"},
    };
    for (const auto &c : cases) {
        write_file(dir.file("1"), c.first);
        write_file(dir.file("2"), c.second);
        auto with = [&c](std::vector<std::string> files) {
            std::vector<std::string> a = c.args;
            a.insert(a.end(), files.begin(), files.end());
            return a;
        };
        const Result both = run(with({dir.file("1"), dir.file("2")}));
        const Result one = run(with({dir.file("1")})), two = run(with({dir.file("2")}));
        EXPECT_EQ(both.out, one.out + two.out) << testing::PrintToString(c.first + "|" + c.second);
        EXPECT_EQ(both.status, std::max(one.status, two.status));
    }
}

// Characters without counterpart are counted and located wherever the
// reads end: a character cut by the 64 KiB read before or after the one
// the command must report, and a real message catalogue, where the
// position and the count are those of the whole text at once.
TEST(Command, ReportDoesNotDependOnReads)
{
    TempDir dir;
    const std::string a(65531, 'a');
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"떄" + a + "가", "cannot convert U+B584 at byte offset 0, character offset 0"},
        {"떄" + a + "a가", "cannot convert U+B584 at byte offset 0, character offset 0"},
        {a + "aaaa떄가", "cannot convert U+B584 at byte offset 65535, character offset 65535"},
    };
    for (const auto &c : cases) {
        write_file(dir.file("in"), c.text);
        write_file(dir.file("k"), "kept");
        const Result r = run({"-f", "UTF-8", "-t", "ISO-2022-KR", "-o", dir.file("k"), dir.file("in")});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(read_file(dir.file("k")), "kept");
        const Result c_run = run({"-c", "-f", "UTF-8", "-t", "ISO-2022-KR", dir.file("in")});
        EXPECT_EQ(c_run.status, 0);
        EXPECT_EQ(c_run.err, "icvconv: 1 character had no counterpart and was dropped\n");
    }
}

// The system's Korean message catalogues in UTF-8, concatenated.
std::string korean_catalogues(const TempDir &dir)
{
    std::string all;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/usr/share/locale/ko/LC_MESSAGES", ec)) {
        const Result r = run_program("/bin/sh", {"-c", "msgunfmt '" + e.path().string() + "' 2>/dev/null"}, "", {});
        if (r.status == 0 && r.out.find("charset=UTF-8") != std::string::npos)
            all += r.out;
    }
    write_file(dir.file("catalogues.po"), all);
    return all;
}

TEST(Command, CatalogueReportAsTheWholeText)
{
    TempDir dir;
    const std::string text = korean_catalogues(dir);
    // Each character that the C library's ISO-2022-KR cannot encode.
    uint64_t missing = 0, chars = 0;
    std::string first;
    iconv_t cd = iconv_open("ISO-2022-KR", "UTF-8");
    for (size_t i = 0; i < text.size();) {
        size_t len = 1;
        while (i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80)
            ++len;
        char out[16];
        char *in = const_cast<char *>(text.data() + i), *o = out;
        size_t left = len, room = sizeof out;
        if (iconv(cd, &in, &left, &o, &room) == static_cast<size_t>(-1) && errno == EILSEQ) {
            if (missing++ == 0)
                first = "at byte offset " + std::to_string(i) + ", character offset " + std::to_string(chars);
        }
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        i += len;
        ++chars;
    }
    iconv_close(cd);
    if (missing == 0)
        GTEST_SKIP() << "no Korean catalogue in UTF-8 with characters that ISO-2022-KR lacks (gettext's msgunfmt "
                        "and the Korean translations)";
    const Result r = run({"-f", "UTF-8", "-t", "ISO-2022-KR", dir.file("catalogues.po")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(first), std::string::npos) << r.err << " wanted " << first;
    const std::string count = std::to_string(missing) + " characters had no counterpart and were ";
    EXPECT_NE(r.err.find(count + "written as \"?\""), std::string::npos) << r.err;
    const Result dropped = run({"-c", "-f", "UTF-8", "-t", "ISO-2022-KR", dir.file("catalogues.po")});
    EXPECT_EQ(dropped.status, 0);
    EXPECT_EQ(dropped.err, "icvconv: " + count + "dropped\n");
}

// The command built to cut every regular file into blocks of a few bytes:
// on two and three threads it prints, writes and exits as on one, for text
// with errors early and late, characters without counterpart, hex strings
// and a cut tail, under the policies, in both directions, with -o and with
// several files.
TEST(Command, JobsPrintWriteAndExitAsOneThread)
{
    TempDir dir;
    const std::string korean = sample_text();
    const std::string iso = glibc_convert(korean, "UTF-8", "ISO-2022-KR");
    const struct {
        const char *name;
        std::string bytes;
    } files[] = {
        {"korean.txt", korean},
        {"mixed.txt", "plain line\n" + korean + "café ½ 떄 😀\n끝\n"},
        {"illegal.txt", "가나\n다\xff라\n" + korean},
        {"late.txt", korean + "마\xe0\x80\n"},
        {"cut.txt", korean.substr(0, korean.size() - 2)},
        {"hex.txt", "NI--41 IL--ff 가\nNI--EA\nNI--B0NI--80\n"},
        {"korean.iso", iso},
        {"across.iso", "\x1b$)C\x0e\x30\x21\n\x30\x21\x0f"
                       "a\n" +
                           iso},
        {"bad.iso", iso + "\x0e\x30\x21 \x0f\n"},
        {"cut.iso", iso + "\x0e\x30"},
    };
    for (const auto &f : files)
        write_file(dir.file(f.name), f.bytes);
    const std::vector<std::string> fwd{"-f", "UTF-8", "-t", "ISO-2022-KR"};
    const std::vector<std::string> rev{"-f", "ISO-2022-KR", "-t", "UTF-8"};
    const std::vector<std::string> policies[] = {
        {},
        {"-c"},
        {"--illegal=hex", "--non-identical=hex"},
        {"--illegal=substitute"},
        {"--non-identical=drop"},
        {"--restore-hex"},
        {"-s", "--non-identical=question"},
    };
    const std::vector<std::vector<std::string>> runs = {
        {"korean.txt"},
        {"mixed.txt"},
        {"illegal.txt"},
        {"late.txt"},
        {"cut.txt"},
        {"hex.txt"},
        {"mixed.txt", "korean.txt", "late.txt"},
    };
    const std::vector<std::vector<std::string>> reverse_runs = {
        {"korean.iso"}, {"across.iso"}, {"bad.iso"}, {"cut.iso"}, {"korean.iso", "cut.iso"},
    };
    auto check = [&](std::vector<std::string> args, const std::vector<std::string> &names) {
        for (const std::string &n : names)
            args.push_back(dir.file(n));
        std::vector<std::string> one{"-j", "1"};
        one.insert(one.end(), args.begin(), args.end());
        const Result expected = run_program(ICVCONV_SMALL_BLOCKS_PATH, one, "", {});
        for (const char *jobs : {"-j2", "--jobs=3"}) {
            std::vector<std::string> many{jobs};
            many.insert(many.end(), args.begin(), args.end());
            const Result r = run_program(ICVCONV_SMALL_BLOCKS_PATH, many, "", {});
            EXPECT_EQ(r.status, expected.status) << jobs << " " << testing::PrintToString(args);
            EXPECT_EQ(r.err, expected.err) << jobs << " " << testing::PrintToString(args);
            EXPECT_TRUE(r.out == expected.out) << jobs << " " << testing::PrintToString(args);
        }
    };
    for (const auto &p : policies) {
        for (const auto &names : runs) {
            std::vector<std::string> args = fwd;
            args.insert(args.end(), p.begin(), p.end());
            check(args, names);
        }
        for (const auto &names : reverse_runs) {
            std::vector<std::string> args = rev;
            args.insert(args.end(), p.begin(), p.end());
            check(args, names);
        }
    }
    // Into a file, replaced only when the run succeeds.
    for (const char *name : {"korean.txt", "illegal.txt"}) {
        write_file(dir.file("out"), "before");
        const Result one = run_program(ICVCONV_SMALL_BLOCKS_PATH,
                                       {"-j", "1", "-o", dir.file("out"), "-t", "ISO-2022-KR", dir.file(name)}, "", {});
        const std::string written = read_file(dir.file("out"));
        write_file(dir.file("out"), "before");
        const Result three =
            run_program(ICVCONV_SMALL_BLOCKS_PATH,
                        {"-j", "3", "-o", dir.file("out"), "-t", "ISO-2022-KR", dir.file(name)}, "", {});
        EXPECT_EQ(three.status, one.status) << name;
        EXPECT_EQ(three.err, one.err) << name;
        EXPECT_EQ(read_file(dir.file("out")), written) << name;
    }
}

} // namespace
