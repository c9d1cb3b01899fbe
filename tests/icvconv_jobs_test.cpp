// SPDX-License-Identifier: MIT
// A file converted in blocks on two or three threads gives what one thread
// gives: the output, the error with its positions, the first character
// without counterpart with its position and the count of each outcome,
// for text whose lines end in ASCII or not, with errors early or late,
// cut inside a character, both directions, under every policy, with
// blocks so small that their ends fall on every byte of the input.  The
// threads' suite runs the same under ThreadSanitizer (the tsan preset).
#include <iconv.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <icvhost/icvhost.h>

#include "converter_run.h"

namespace {

using namespace icvconv;

// The command's policies, and those of restoring hex strings.
const std::vector<Policy> POLICIES = [] {
    std::vector<Policy> all = COMMAND_POLICIES;
    all.insert(all.end(), RESTORING_POLICIES.begin(), RESTORING_POLICIES.end());
    return all;
}();

struct Input {
    const char *name;
    std::string bytes;
};

const std::string KOREAN = sample_text();
// Characters that ISO-2022-KR lacks: some that transliteration takes (é,
// ½), some it does not (떄, 😀).
const std::string NON_IDENTICAL = "봄이 오면 café 버드나무에 ½ 새잎이\n떄 아침마다 😀 할머니는\né 아이들은 학교로.\n";
const std::string ASCII = "ISO-2022-KR keeps ASCII as it is.\nA second line, 2024 km.\n\nAnd (a+b)*c.\n";

std::vector<Input> utf8_inputs()
{
    return {
        {"korean", KOREAN},
        {"ascii", ASCII},
        {"lines ending in Korean", "봄이 오면\n강가의 버드나무에\n\n새잎이 돋는다"},
        {"Korean after ASCII lines", ASCII + KOREAN},
        {"non-identical", NON_IDENTICAL},
        {"illegal early", "a\xff" + KOREAN},
        {"illegal late", KOREAN + "가\xe0\x80x\n끝\n"},
        {"illegal before newlines", "가\xe3\n나\xed\xa0\x80\n다\n"},
        {"cut tail", KOREAN.substr(0, KOREAN.size() - 3)},
        {"hex strings", "NI--41 IL--ff 가 NI--\nNI--C\n3 IL--E3IL--80\n나 NI--EA\nNI--B0NI--80\n"},
        {"CR LF and empty lines", "\n\n가\r\n\r\nb\r\n\n"},
    };
}

std::vector<Input> iso2022kr_inputs()
{
    const std::string iso = convert_file({"UTF-8", "ISO-2022-KR"}, KOREAN).output;
    const std::string pairs = "\x0e\x30\x21\x3c\x21\x0f";
    return {
        {"korean", iso},
        {"ascii", ASCII},
        {"SO across newlines", "\x1b$)C\x0e\x30\x21\n\x30\x21\x0f a\n\x0e\x3c\x21\n\n\x0f"
                               "b\n"},
        {"no designation", pairs + "\n" + pairs + " x\n"},
        {"designation later", ASCII + "\x1b$)C" + pairs + "\n" + pairs + "\n"},
        {"illegal early", "a\x0e\x7f\x21\x0f\n" + iso},
        {"illegal late", iso + "\x0e\x30\x21 \x0f\nz\n"},
        {"escape not a designation", "ab\n\x1b(B\ncd\n" + iso},
        {"cut tail", iso + "\x0e\x30"},
        {"hex strings", "\x1b$)C" + pairs + "IL--C3IL--\nA9 NI--41\n" + pairs + "NI--EAIL--B0\nIL--80\n"},
    };
}

struct Direction {
    const char *from;
    const char *to;
    std::vector<Input> inputs;
};

const std::vector<Direction> &directions()
{
    static const std::vector<Direction> d = {
        {"UTF-8", "ISO-2022-KR", utf8_inputs()},
        {"ISO-2022-KR", "UTF-8", iso2022kr_inputs()},
    };
    return d;
}

// Block sizes from 1 to this: longer than every line of the inputs.
constexpr size_t EVERY_SIZE_UP_TO = 100;

std::string describe(const Converted &c)
{
    const non_id_tally &t = c.non_id;
    std::ostringstream s;
    s << "error '" << c.error << "' unconvertible '" << c.outcome.unconvertible << "' transliterated "
      << t.transliterated << " dropped " << t.dropped << " question " << t.question << " hex " << t.hex << " output "
      << testing::PrintToString(c.output);
    return s.str();
}

// Block sizes: every one up to the longest line and more, then every
// `step`-th up to the input's length and one more.
std::vector<size_t> block_sizes(const Input &in, size_t step)
{
    std::vector<size_t> sizes;
    for (size_t size = 1; size <= in.bytes.size() + 1; size += size < EVERY_SIZE_UP_TO ? 1 : step)
        sizes.push_back(size);
    return sizes;
}

// Converts the input on one thread, then on two and on three threads in
// blocks of each size.
void expect_one_thread_result(const Direction &d, const Input &in, const Policy &p, const std::vector<size_t> &sizes)
{
    settings s{d.from, d.to, p.flags, p.chosen, p.drop_declined, p.cut_tail_fails};
    const std::string one = describe(convert_file(s, in.bytes));
    s.split_size = 0;
    for (unsigned jobs : {2u, 3u}) {
        s.jobs = jobs;
        for (size_t size : sizes) {
            s.block_size = size;
            ASSERT_EQ(describe(convert_file(s, in.bytes)), one)
                << d.from << " to " << d.to << ", " << in.name << ", policy " << p.name << ", " << jobs
                << " jobs, blocks of " << size;
        }
    }
}

// Each input of each direction, by index.
std::vector<std::tuple<size_t, size_t>> cases()
{
    std::vector<std::tuple<size_t, size_t>> c;
    for (size_t d = 0; d < directions().size(); ++d)
        for (size_t i = 0; i < directions()[d].inputs.size(); ++i)
            c.emplace_back(d, i);
    return c;
}

class Jobs : public testing::TestWithParam<std::tuple<std::tuple<size_t, size_t>, size_t>> {};

TEST_P(Jobs, BlocksOnThreadsGiveTheOneThreadResult)
{
    const auto [d, i] = std::get<0>(GetParam());
    const Direction &dir = directions()[d];
    const Input &in = dir.inputs[i];
    expect_one_thread_result(dir, in, POLICIES[std::get<1>(GetParam())], block_sizes(in, 7));
}

INSTANTIATE_TEST_SUITE_P(InputsAndPolicies, Jobs,
                         testing::Combine(testing::ValuesIn(cases()), testing::Range<size_t>(0, POLICIES.size())));

// The same with a few block sizes, in the suite that the tsan preset runs.
TEST(Threads, IcvconvBlocksGiveTheOneThreadResult)
{
    for (const Direction &d : directions())
        for (const Input &in : d.inputs)
            for (const Policy &p : POLICIES)
                expect_one_thread_result(d, in, p, {1, 2, 5, 13, 34, 89, in.bytes.size()});
}

// Shifts and designations before a character cut by the end of the file:
// the core keeps them with it when one call sees both, so every block size
// gives what one thread gives.
TEST(Jobs, ShiftsBeforeACutCharacterWhereverBlocksEnd)
{
    const std::string inputs[] = {
        "\x0e!",
        "ab\n\x0e\x30",
        "!\n$\x0e$",
        "\x1b$)C\x0e\x1b",
        "$0!\x0f\x1b$)",
        "a\x1b\x1b$)C\x0f\x1b$)",
        "x\n" + std::string(150, '\x0e') + "\x30",
        "x\n\x1b$)C\x0e\x30\x21\x0f\n\x0e\x0f\x0e\x0f\x1b$",
    };
    for (const std::string &in : inputs)
        for (const Policy &p : POLICIES) {
            settings s{"ISO-2022-KR", "UTF-8", p.flags, p.chosen, p.drop_declined, p.cut_tail_fails};
            const std::string one = describe(convert_file(s, in));
            s.jobs = 2;
            s.split_size = 0;
            for (size_t size = 1; size <= in.size(); ++size) {
                s.block_size = size;
                ASSERT_EQ(describe(convert_file(s, in)), one)
                    << testing::PrintToString(in) << ", policy " << p.name << ", blocks of " << size;
            }
        }
}

// A file above the size from which blocks are used, in blocks of the
// command's size: Korean lines with a character without counterpart and
// an illegal byte near the end.
TEST(Jobs, LargeFileInBlocksOfTheCommandsSize)
{
    std::string text;
    while (text.size() < SPLIT_SIZE + 3 * BLOCK_SIZE)
        text += KOREAN;
    const std::string tail = "마지막 😀 줄\n\xff끝\n";
    const std::string iso = convert_file({"UTF-8", "ISO-2022-KR"}, text).output;
    const struct {
        settings s;
        std::string input;
    } cases[] = {
        {{"UTF-8", "ISO-2022-KR"}, text + tail},
        {{"UTF-8", "ISO-2022-KR", ICVHOST_ILLEGAL_HEX | ICVHOST_NON_ID_HEX, true}, text + tail},
        {{"ISO-2022-KR", "UTF-8"}, iso + "\x0e\x30\x21\x7f\x21\x0f\n"},
        {{"ISO-2022-KR", "UTF-8", ICVHOST_ILLEGAL_SUBSTITUTE, true}, iso + "\x0e\x30\x21\x7f\x21\x0f\n"},
    };
    for (const auto &c : cases) {
        settings s = c.s;
        const Converted one = convert_file(s, c.input);
        s.jobs = 3;
        const Converted three = convert_file(s, c.input);
        EXPECT_EQ(three.output == one.output, true) << c.s.from << " to " << c.s.to << ", flags " << c.s.flags;
        EXPECT_EQ(three.error, one.error);
        EXPECT_EQ(three.outcome.unconvertible, one.outcome.unconvertible);
        EXPECT_EQ(three.non_id.total(), one.non_id.total());
        EXPECT_GT(one.output.size(), SPLIT_SIZE / 2);
    }
}

} // namespace
