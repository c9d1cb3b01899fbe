// SPDX-License-Identifier: MIT
// What the command reports is a property of the input, not of where its
// reads end: every read size from one byte up gives the output, the first
// character without counterpart with its position, the count of each
// outcome and the error of one read of the whole file, on both routes, in
// both directions, under every policy.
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

// Korean and ASCII with characters that ISO-2022-KR lacks: some that
// transliteration takes (é, ½), some it does not (떄, 😀).
const std::string TEXT = "봄이 오면 강가의 café 버드나무에 ½ 새잎이 돋는다.\n"
                         "떄 아침마다 😀 할머니는 마당을 쓸고, é 아이들은 학교로 뛰어간다.\n";

std::string recode(const std::string &text, const char *to, const char *from)
{
    iconv_t cd = iconv_open(to, from);
    std::string out(text.size() * 4 + 16, '\0');
    char *in = const_cast<char *>(text.data()), *o = out.data();
    size_t left = text.size(), room = out.size();
    iconv(cd, &in, &left, &o, &room);
    iconv(cd, nullptr, nullptr, &o, &room);
    iconv_close(cd);
    out.resize(out.size() - room);
    return out;
}

// The text in ISO-2022-KR, "?" for what it lacks.
std::string iso2022kr_text() { return convert_file({"UTF-8", "ISO-2022-KR", 0, true}, TEXT).output; }

struct Route {
    const char *from;
    const char *to;
    std::string input;
};

std::vector<Route> routes()
{
    const std::string iso = iso2022kr_text();
    return {
        {"UTF-8", "ISO-2022-KR", TEXT},
        {"UTF-16LE", "ISO-2022-KR", recode(TEXT, "UTF-16LE", "UTF-8")},
        {"ISO-2022-KR", "UTF-8", iso},
        // Korean has no counterpart in Latin-1: the library's side of it.
        {"ISO-2022-KR", "ISO-8859-1", iso},
    };
}

// The inputs made of the route's text: as it is, with an illegal byte, and
// cut inside its last character.
std::vector<std::string> inputs(const Route &r)
{
    const std::string &t = r.input;
    const std::string from = r.from;
    // Where the illegal bytes go, and what they are: a byte no UTF-8
    // starts with, a lone low surrogate, a pair outside KS X 1001.
    size_t at = t.size() / 2;
    std::string bad = "\xff";
    if (from == "UTF-16LE") {
        at &= ~size_t{1};
        bad = std::string("\x00\xdc", 2);
    } else if (from == "ISO-2022-KR") {
        at = t.find('\n') + 1;
        bad = "\x0e\x7f\x21\x0f";
    }
    std::string illegal = t.substr(0, at);
    illegal.append(bad).append(t, at, std::string::npos);
    const size_t cut_by = from == "UTF-16LE" ? 3 : 2;
    return {t, illegal, t.substr(0, t.size() - cut_by)};
}

std::string describe(const Converted &c)
{
    const non_id_tally &t = c.non_id;
    std::ostringstream s;
    s << "error '" << c.error << "' unconvertible '" << c.outcome.unconvertible << "' transliterated "
      << t.transliterated << " dropped " << t.dropped << " question " << t.question << " hex " << t.hex << " output "
      << testing::PrintToString(c.output);
    return s.str();
}

constexpr size_t ROUTES = 4;

class ReadSize : public testing::TestWithParam<std::tuple<size_t, size_t>> {};

TEST_P(ReadSize, EveryReadSizeGivesTheWholeFileResult)
{
    ASSERT_EQ(routes().size(), ROUTES);
    const Route r = routes()[std::get<0>(GetParam())];
    const Policy &p = COMMAND_POLICIES[std::get<1>(GetParam())];
    const std::vector<std::string> ins = inputs(r);
    for (size_t i = 0; i < ins.size(); ++i) {
        const std::string &in = ins[i];
        settings s{r.from, r.to, p.flags, p.chosen, p.drop_declined, p.cut_tail_fails};
        const std::string whole = describe(convert_file(s, in));
        for (size_t size = 1; size <= in.size(); ++size) {
            s.read_size = size;
            ASSERT_EQ(describe(convert_file(s, in)), whole)
                << r.from << " to " << r.to << ", policy " << p.name << ", input " << i << ", read size " << size;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(RoutesAndPolicies, ReadSize,
                         testing::Combine(testing::Range<size_t>(0, ROUTES),
                                          testing::Range<size_t>(0, COMMAND_POLICIES.size())));

// Reading ISO-2022-KR, shifts and designations before a character that
// the end of the file cuts: the core keeps them with the character when
// one call sees both, and so does every read size.
TEST(EveryReadSize, ShiftsBeforeACutCharacter)
{
    const std::string inputs[] = {
        "\x0e!",
        "ab\n\x0e\x30",
        "!\n$\x0e$",
        "\x1b$)C\x0e\x1b",
        "\x0f\x1b$)",
        "a\x1b\x1b$)C\x0f\x1b$)",
        "a\x0e\x30\x21\x0f\x0e\x0f\x0e\x30",
        "x\n" + std::string(150, '\x0e') + "\x30",
    };
    for (const std::string &in : inputs)
        for (const Policy &p : COMMAND_POLICIES) {
            settings s{"ISO-2022-KR", "UTF-8", p.flags, p.chosen, p.drop_declined, p.cut_tail_fails};
            const std::string whole = describe(convert_file(s, in));
            for (size_t size = 1; size <= in.size(); ++size) {
                s.read_size = size;
                ASSERT_EQ(describe(convert_file(s, in)), whole)
                    << testing::PrintToString(in) << ", policy " << p.name << ", read size " << size;
            }
        }
}

} // namespace
