// SPDX-License-Identifier: MIT
// The parts of icvconv without the binary: the command line, the policy
// table against the module's own chains, and the output file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <icvhost/icvhost.h>

#include "converter_run.h"
#include "host_test_support.h"
#include "icv_policy.h"
#include "icvconv_options.h"
#include "icvconv_text.h"
#include "output_file.h"

namespace {

using namespace icvconv;

// Runs `parse_options` on a command line given without the program name. The UTF-8 argument is the
// encoding used when an option is left out: `FlagsAndChoice` passes no `-f` and still expects
// `from` to be UTF-8.
parse_result parse(std::vector<std::string> args)
{
    // Insert before taking any pointers, because growing the vector moves the strings and would
    // leave earlier `data()` pointers dangling.
    args.insert(args.begin(), "icvconv");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    // The closing null follows the argv convention and is not counted: argc is `args.size()`,
    // program name included.
    argv.push_back(nullptr);
    return parse_options(static_cast<int>(args.size()), argv.data(), "UTF-8");
}

TEST(Options, IconvOptionsAndRefusals)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string error_part; // empty: accepted
    };
    // Repeating a policy is accepted, while two different ones for the same kind of character
    // conflict. `-c` goes together with transliteration, so in `--non-identical=translit -c
    // --non-identical=hex` the conflict reported is between `-c` and hex.
    const Case cases[] = {
        {{"-s", "--verbose", "-t", "ISO-2022-KR"}, 0, ""},
        {{"--silent", "-t", "ISO-2022-KR"}, 0, ""},
        {{"-f"}, EXIT_USAGE, "option -f needs an encoding name"},
        {{"-t", "ISO-2022-KR", "-o"}, EXIT_USAGE, "option -o needs a file name"},
        {{"--from-code"}, EXIT_USAGE, "option --from-code needs an encoding name"},
        {{"-x"}, EXIT_USAGE, "invalid option '-x'"},
        {{"-f", "UTF-8", "-t", "EUC-KR"}, EXIT_USAGE, "one side of the conversion must be ISO-2022-KR"},
        {{"-t", "ISO-2022-KR", "--illegal=drop", "--illegal=hex"},
         EXIT_USAGE,
         "conflicting policies: --illegal=drop and --illegal=hex"},
        {{"-t", "ISO-2022-KR", "--illegal=drop", "--illegal=drop"}, 0, ""},
        {{"-t", "ISO-2022-KR", "-c", "--non-identical=hex"},
         EXIT_USAGE,
         "conflicting policies: -c and --non-identical=hex"},
        {{"-t", "ISO-2022-KR", "-c", "--illegal=fail"}, EXIT_USAGE, "conflicting policies: -c and --illegal=fail"},
        {{"-t", "ISO-2022-KR//TRANSLIT//IGNORE"}, 0, ""},
        {{"-c", "-t", "ISO-2022-KR//TRANSLIT//IGNORE"}, 0, ""},
        {{"-t", "ISO-2022-KR", "--non-identical=translit", "-c", "--non-identical=hex"},
         EXIT_USAGE,
         "conflicting policies: -c and --non-identical=hex"},
        {{"-t", "ISO-2022-KR//IGNORE", "-c"}, 0, ""},
        {{"-t", "ISO-2022-KR//TRANSLIT", "--non-identical=translit"}, 0, ""},
        {{"-f", "ISO-2022-KR", "-t", "UTF-16", "--restore-hex"},
         EXIT_USAGE,
         "--restore-hex works only when converting to"},
        {{"-f", "ISO-2022-KR", "--restore-hex"}, 0, ""},
        {{"-f", "ISO-2022-KR", "-t", "utf8", "--restore-hex"}, 0, ""},
        {{"-t", "ISO-2022-KR", "--restore-hex"}, 0, ""},
    };
    for (const Case &c : cases) {
        const parse_result r = parse(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.error;
        // Searching for an empty `error_part` succeeds at position 0 whatever the text, so this
        // line proves nothing for accepted cases; the check below covers them.
        EXPECT_NE(r.error.find(c.error_part), std::string::npos) << c.args[0] << ": " << r.error;
        if (c.error_part.empty()) {
            EXPECT_EQ(r.error, "");
        }
    }
}

TEST(Options, Actions)
{
    const std::pair<std::vector<std::string>, action> cases[] = {
        {{"-?"}, action::help},           {{"--help"}, action::help},
        {{"--usage"}, action::usage},     {{"-V"}, action::version},
        {{"--version"}, action::version}, {{"-l"}, action::list},
        {{"--list"}, action::list},       {{"-t", "ISO-2022-KR"}, action::convert},
    };
    // The actions other than convert must parse with status 0 although no encoding is named.
    for (const auto &[args, what] : cases) {
        const parse_result r = parse(args);
        EXPECT_EQ(r.status, 0) << args[0] << ": " << r.error;
        EXPECT_EQ(r.opts.what, what) << args[0];
    }
}

// -j and --jobs take 1 to MAX_JOBS threads; without them, the processors
// this process may run on, at most MAX_DEFAULT_JOBS.
TEST(Options, Jobs)
{
    // Taken once and reused as the expected value of the first accepted case, which has no `-j`.
    const unsigned processors = default_jobs();
    EXPECT_GE(processors, 1u);
    EXPECT_LE(processors, MAX_DEFAULT_JOBS);
    // Covers the attached, separate and `=` spellings, both ends of the range, and repetition:
    // unlike policies, a second `-j` does not conflict, and the last one wins (2, then 5, gives
    // 5).
    const std::pair<std::vector<std::string>, unsigned> accepted[] = {
        {{"-t", "ISO-2022-KR"}, processors},
        {{"-j", "1", "-t", "ISO-2022-KR"}, 1},
        {{"-j3", "-t", "ISO-2022-KR"}, 3},
        {{"--jobs=2", "-t", "ISO-2022-KR"}, 2},
        {{"--jobs", "64", "-t", "ISO-2022-KR"}, MAX_JOBS},
        {{"-j", "2", "-j", "5", "-t", "ISO-2022-KR"}, 5},
    };
    for (const auto &[args, jobs] : accepted) {
        const parse_result r = parse(args);
        ASSERT_EQ(r.status, 0) << args[0] << ": " << r.error;
        EXPECT_EQ(r.opts.jobs, jobs) << args[0];
    }
    // 0 and 65 lie just outside the range, and 99999999999 does not fit in 32 bits. `--jobs=`
    // supplies an empty value and is refused as a bad number, whereas a bare `-j` has no value at
    // all and gets the other message.
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"-j", "0"}, "invalid number of jobs '0' (1 to 64)"},
        {{"-j", "65"}, "invalid number of jobs '65' (1 to 64)"},
        {{"--jobs=99999999999"}, "invalid number of jobs '99999999999'"},
        {{"-j", "-2"}, "invalid number of jobs '-2'"},
        {{"-j", "3x"}, "invalid number of jobs '3x'"},
        {{"--jobs="}, "invalid number of jobs ''"},
        {{"-j"}, "option -j needs a number of threads"},
    };
    for (const auto &[args, message] : refused) {
        const parse_result r = parse(args);
        EXPECT_EQ(r.status, EXIT_USAGE) << args[0];
        EXPECT_NE(r.error.find(message), std::string::npos) << r.error;
    }
}

TEST(Options, FlagsAndChoice)
{
    struct Case {
        std::vector<std::string> args;
        uint32_t flags;
        // Needed beside `flags` because question has no bit of its own: a plain command line and
        // `--non-identical=question` both give flags 0, and only this field tells them apart.
        bool non_id_chosen;
        // Set when `-c` is combined with transliteration. `//TRANSLIT//IGNORE` without `-c` gives
        // the same flags but leaves this false.
        bool drop_declined = false;
        // Set by `-c` and by `//IGNORE`, but not by `--illegal=drop`, although that sets the same
        // illegal-input flag.
        bool cut_tail_fails = false;
    };
    // Holds no `ICVHOST_NON_ID_DROP`: when `-c` meets transliteration, the flags keep
    // transliteration and the dropping is recorded in `drop_declined` instead.
    constexpr uint32_t TRANSLIT_AND_DROP = ICVHOST_NON_ID_TRANSLIT | ICVHOST_ILLEGAL_DROP;
    const Case cases[] = {
        {{"-t", "ISO-2022-KR"}, 0, false},
        {{"-t", "ISO-2022-KR", "--illegal=substitute"}, ICVHOST_ILLEGAL_SUBSTITUTE, false},
        {{"-t", "ISO-2022-KR", "--non-identical=question"}, 0, true},
        {{"-t", "ISO-2022-KR", "-c"}, ICVHOST_ILLEGAL_DROP | ICVHOST_NON_ID_DROP, true, false, true},
        {{"-t", "ISO-2022-KR//IGNORE"}, ICVHOST_ILLEGAL_DROP | ICVHOST_NON_ID_DROP, true, false, true},
        {{"-t", "ISO-2022-KR", "--illegal=drop"}, ICVHOST_ILLEGAL_DROP, false},
        // -c with transliteration: what it declines is dropped.
        {{"-c", "-t", "ISO-2022-KR//TRANSLIT"}, TRANSLIT_AND_DROP, true, true, true},
        {{"-t", "ISO-2022-KR", "--non-identical=translit", "-c"}, TRANSLIT_AND_DROP, true, true, true},
        {{"-c", "-t", "ISO-2022-KR//TRANSLIT//IGNORE"}, TRANSLIT_AND_DROP, true, true, true},
        {{"-t", "ISO-2022-KR//TRANSLIT"}, ICVHOST_NON_ID_TRANSLIT, true},
        {{"-t", "ISO-2022-KR//TRANSLIT//IGNORE"}, TRANSLIT_AND_DROP, true, false, true},
        {{"-t", "ISO-2022-KR", "--illegal=hex", "--non-identical=hex"}, ICVHOST_ILLEGAL_HEX | ICVHOST_NON_ID_HEX, true},
        {{"-t", "ISO-2022-KR", "--restore-hex"}, ICVHOST_ILLEGAL_UNHEX | ICVHOST_NON_ID_UNHEX, false},
    };
    for (const Case &c : cases) {
        const parse_result r = parse(c.args);
        ASSERT_EQ(r.status, 0) << r.error;
        EXPECT_EQ(r.opts.flags, c.flags) << c.args.back();
        EXPECT_EQ(r.opts.non_id_chosen, c.non_id_chosen) << c.args.back();
        EXPECT_EQ(r.opts.drop_declined, c.drop_declined) << c.args.back();
        EXPECT_EQ(r.opts.cut_tail_fails, c.cut_tail_fails) << c.args.back();
        // The target must come out bare, with `//TRANSLIT` and `//IGNORE` removed from the name
        // and turned into flags.
        EXPECT_EQ(r.opts.to, "ISO-2022-KR");
        EXPECT_EQ(r.opts.from, "UTF-8");
    }
}

// The module's output for U+00E9 and for the illegal value 0xD800 under
// flags, through the host layer.
std::string module_output(uint32_t flags, uint32_t value)
{
    // Must be set before the open below. The destructor restores the old value on return and also
    // when the open fails and throws.
    ScopedEnv dir("ICVHOST_MODULE_DIR", std::string(ICV_MODULE_BUILD_DIR));
    icvhost *h = icvhost_open("UCS-4LE", "ISO-2022-KR", flags, nullptr);
    if (h == nullptr)
        throw std::runtime_error("cannot open the module");
    // UCS-4LE puts the lowest byte first, so 0xD800 becomes 00 D8 00 00. The two upper bytes are
    // fixed at zero, so `value` must not exceed 0xFFFF.
    char in[4] = {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8 & 0xFF), 0, 0};
    char out[64];
    char *ip = in, *op = out;
    size_t il = sizeof in, ol = sizeof out;
    const size_t r = icvhost_convert(h, &ip, &il, &op, &ol);
    icvhost_close(h);
    // A failed call gets its own text, since an empty string is the valid result of a drop policy.
    // `op` has been advanced past the last byte written, so the range holds just the output.
    return r == CALL_FAILED ? "(failed)" : std::string(out, op);
}

// The table's precedence is the module's: every combination of the policy
// flags gives the output of the policy the table picks.
TEST(PolicyTable, PrecedenceIsTheModules)
{
    // The hex result has one group for each of the four input bytes, E9 00 00 00 in UCS-4LE, not
    // one for the character.
    const std::map<icv::non_id_policy, std::string> non_id_out = {
        {icv::non_id_policy::question, "?"},
        {icv::non_id_policy::drop, ""},
        {icv::non_id_policy::hex, "NI--E9NI--00NI--00NI--00"},
        {icv::non_id_policy::translit, "?"}, // no transliteration module at the engine's path
    };
    const std::map<icv::illegal_policy, std::string> illegal_out = {
        {icv::illegal_policy::fail, "(failed)"},
        {icv::illegal_policy::drop, ""},
        {icv::illegal_policy::substitute, "?"},
        {icv::illegal_policy::hex, "IL--00IL--D8IL--00IL--00"},
    };
    const uint32_t non_id_bits = icv::policy_bits(icv::NON_ID_RULES);
    const uint32_t illegal_bits = icv::policy_bits(icv::ILLEGAL_RULES);
    // Counts through all numbers up to the union of both masks and skips those with a foreign bit.
    // With a mask of binary 1010, for example, 0, 2, 8 and 10 remain. Flags of both kinds are thus
    // also tested together, which shows that one kind does not disturb the other.
    for (uint32_t flags = 0; flags <= (non_id_bits | illegal_bits); ++flags) {
        if ((flags & ~(non_id_bits | illegal_bits)) != 0)
            continue;
        // The table expects "?" for transliteration, which holds only while no module exists at
        // that path; where one is installed, these combinations are skipped.
        if ((flags & ICVHOST_NON_ID_TRANSLIT) && access(icvhost_translit_path(), F_OK) == 0)
            continue;
        // `at` throws for a policy that the map lacks, so a policy added to the rules needs an
        // entry in the map above.
        EXPECT_EQ(module_output(flags, 0xE9), non_id_out.at(icv::non_id_policy_of(flags))) << std::hex << flags;
        EXPECT_EQ(module_output(flags, 0xD800), illegal_out.at(icv::illegal_policy_of(flags))) << std::hex << flags;
    }
}

TEST(OutputFile, ReplacesOnlyOnCommitAndKeepsPermissions)
{
    TempDir dir;
    const std::string path = dir.file("out.txt");
    write_file(path, "old");
    // 0640 differs from the 0644 that a new file gets under the common umask 022, so the final
    // check can tell kept permissions from default ones.
    chmod(path.c_str(), 0640);
    {
        output_file out(path);
        EXPECT_TRUE(out.replaces());
        out.write_all("new", 3);
        // Read between write and commit: the new bytes must not yet be visible under the final
        // name.
        EXPECT_EQ(read_file(path), "old");
        out.commit();
    }
    EXPECT_EQ(read_file(path), "new");
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    // The mask removes the file type bits from `st_mode` and keeps the permission, set-ID and
    // sticky bits.
    EXPECT_EQ(sb.st_mode & 07777, 0640u);
    // Without commit, and after abort: the file as it was, no temporary left.
    {
        // The inner scopes matter: each object must be destroyed before the directory is examined
        // below. This one ends with neither commit nor abort, the next with an explicit abort
        // followed by the destructor.
        output_file out(path);
        out.write_all("lost", 4);
    }
    {
        output_file out(path);
        out.write_all("lost", 4);
        out.abort();
    }
    EXPECT_EQ(read_file(path), "new");
    size_t files = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir.path()))
        files += e.is_regular_file() ? 1 : 0;
    // A leftover temporary file in this directory would raise the count to 2.
    EXPECT_EQ(files, 1u);
}

TEST(OutputFile, NewFileLinkDirectoryAndDevice)
{
    TempDir dir;
    {
        output_file out(dir.file("new.txt"));
        out.write_all("x", 1);
        out.commit();
    }
    EXPECT_EQ(read_file(dir.file("new.txt")), "x");
    // A link stays a link; the file it names is replaced.
    write_file(dir.file("target.txt"), "old");
    std::filesystem::create_symlink(dir.file("target.txt"), dir.file("link.txt"));
    {
        output_file out(dir.file("link.txt"));
        out.write_all("y", 1);
        out.commit();
    }
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.txt")));
    EXPECT_EQ(read_file(dir.file("target.txt")), "y");
    // A directory is refused by the constructor already, before anything is written.
    EXPECT_THROW(output_file(dir.str()), output_error);
    output_file null("/dev/null");
    EXPECT_FALSE(null.replaces());
    null.write_all("z", 1);
    null.commit();
    // A FIFO gets the output straight, with no temporary file beside it.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // The reader must exist first, as a plain open of a FIFO for writing blocks until there is
    // one. `O_NONBLOCK` lets this open return at once although no writer is there yet.
    const int reader = open(dir.file("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    {
        output_file fifo(dir.file("fifo"));
        EXPECT_FALSE(fifo.replaces());
        fifo.write_all("fifo", 4);
        fifo.commit();
    }
    // Zeroed and larger than the four bytes expected, so that the text is terminated for
    // `EXPECT_STREQ`.
    char got[8] = {};
    EXPECT_EQ(read(reader, got, sizeof got), 4);
    EXPECT_STREQ(got, "fifo");
    close(reader);
    // By now the directory holds regular files, a link and the FIFO, so leftovers are recognised
    // by a leading dot in the name instead of by a count.
    for (const auto &e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
    // Every write to `/dev/full` fails with "no space left", so the error must come from
    // `write_all` itself and not wait for commit.
    output_file full("/dev/full");
    EXPECT_THROW(full.write_all("z", 1), output_error);
}

TEST(Converter, FirstCharacterWithoutCounterpartAndItsPosition)
{
    const Converted c = convert_file({"UTF-8", "ISO-2022-KR", 0, false}, "가café é");
    EXPECT_EQ(c.error, "");
    // 가 takes three bytes and "caf" three more, so the first é is at byte 6, after four
    // characters. The second é is counted but not named.
    EXPECT_EQ(c.outcome.unconvertible, "cannot convert U+00E9 at byte offset 6, character offset 4");
    EXPECT_EQ(c.non_identical(), 2u);
    // The literal is split because c, a and f are hex digits and would otherwise be read as part
    // of the `\x0f` escape.
    EXPECT_EQ(c.output, "\x1b$)C\x0e\x30\x21\x0f"
                        "caf? ?");
    // A chosen policy: no error, the same count.
    const Converted chosen = convert_file({"UTF-8", "ISO-2022-KR", 0, true}, "가café é");
    EXPECT_EQ(chosen.outcome.unconvertible, "");
    EXPECT_EQ(chosen.non_identical(), 2u);
}

TEST(Converter, IllegalInputIsNamedAtTheFaultyBytes)
{
    // Byte offsets include designations and shifts, character offsets do not. In the second case
    // a, the four-byte designation, SO, two bytes of 가, SI and SO make 10 bytes but only 2
    // characters. In the third case the escape sequence itself is at fault, so its first byte is
    // named.
    const std::pair<std::string, std::string> cases[] = {
        {"\x1b$)C\x0e\x2d\x21", "in: illegal input sequence at byte offset 5, character offset 0"},
        {"a\x1b$)C\x0e\x30\x21\x0f\x0e\x2d\x21", "in: illegal input sequence at byte offset 10, character offset 2"},
        {"a\x1b(B", "in: illegal input sequence at byte offset 1, character offset 1"},
    };
    for (const auto &[input, message] : cases) {
        const Converted c = convert_file({"ISO-2022-KR", "UTF-8", 0, false}, input);
        EXPECT_EQ(c.error, message);
    }
}

// The command counts UTF-8 characters in the units the UTF-8 reader takes:
// an illegal sequence is the longest start of a well-formed one, or one
// byte.
TEST(Utf8Units, AsTheReaderTakesThem)
{
    // Length 0 means that the bytes end inside a sequence that could still become well formed, as
    // with E0 A0; a caller advancing by `length` must handle it. E0 80, ED A0 and F4 90 are
    // already impossible at the second byte (overlong, surrogate, above U+10FFFF), so only one
    // byte is taken. F0 9F 98 is a possible start that "b" breaks off, so all three bytes form one
    // unit.
    const struct {
        std::string bytes;
        size_t length;
        bool well_formed;
        uint32_t value;
    } cases[] = {
        {"a", 1, true, 'a'},
        {"\xc3\xa9", 2, true, 0xE9},
        {"가", 3, true, 0xAC00},
        {"😀", 4, true, 0x1F600},
        {"\xef\xbb\xbf", 3, true, 0xFEFF},
        {"\xf0\x9f\x98"
         "b",
         3, false, 0},
        {"\xe0\x80\x80", 1, false, 0},
        {"\xed\xa0\x80", 1, false, 0},
        {"\xf4\x90\x80\x80", 1, false, 0},
        {"\xc0\xaf", 1, false, 0},
        {"\x80", 1, false, 0},
        {"\xff", 1, false, 0},
        {"\xe0\xa0", 0, false, 0},
        {"\xf4\x8f\xbf", 0, false, 0},
        {"\xed\x9f\xbf", 3, true, 0xD7FF},
    };
    for (const auto &c : cases) {
        const utf8_unit u = next_utf8_unit(reinterpret_cast<const unsigned char *>(c.bytes.data()), c.bytes.size());
        EXPECT_EQ(u.length, c.length) << testing::PrintToString(c.bytes);
        EXPECT_EQ(u.well_formed, c.well_formed) << testing::PrintToString(c.bytes);
        // The zeros in the table's `value` column for ill-formed units are placeholders, not
        // expected results.
        if (c.well_formed) {
            EXPECT_EQ(u.value, c.value) << testing::PrintToString(c.bytes);
        }
    }
}

} // namespace
