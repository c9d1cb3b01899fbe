// SPDX-License-Identifier: MIT
// Hex replacement strings in the input turned back into bytes, on UCS-4LE to
// ISO-2022-KR.  The output must not depend on how the input is cut into
// calls: the cases are also fed in two calls cut between any two characters,
// and a mixed text is fed cut at every byte.
#include "engine_harness.h"

namespace {

constexpr uint32_t NON_ID = CONV_NON_ID_UNHEX;
constexpr uint32_t ILLEGAL = CONV_ILLEGAL_UNHEX;
constexpr uint32_t BOTH = CONV_NON_ID_UNHEX | CONV_ILLEGAL_UNHEX;

const std::string KOREAN_GA = KR_DESIGNATION + KR_SO + KR_GA;

// Converts `pieces` one call each and flushes.
std::string through_stream(uint32_t flags, const std::vector<std::string> &pieces)
{
    Engine e(ucs4le_encoding(), iso2022kr_encoding(), flags);
    return e.stream(pieces).out;
}

// The offsets, among those that `at` accepts, where cutting the input into
// two calls changes the output.
template <class Pred>
std::vector<size_t> cuts_that_change(uint32_t flags, const std::string &in, const std::string &whole, Pred at)
{
    std::vector<size_t> differ;
    for (size_t cut = 0; cut <= in.size(); ++cut)
        if (at(cut) && through_stream(flags, {in.substr(0, cut), in.substr(cut)}) != whole)
            differ.push_back(cut);
    return differ;
}

bool between_characters(size_t offset) { return offset % 4 == 0; }
bool inside_a_character(size_t offset) { return offset % 4 != 0; }

TEST(EngineRestore, Cases)
{
    const std::string surrogate = ucs4le({0xD800});
    const struct {
        uint32_t flags;
        std::vector<std::string> pieces; // one call each, then a flush
        std::string out;
    } cases[] = {
        {NON_ID, {ucs4("aNI--41b")}, "aAb"},
        {NON_ID, {ucs4("NI--e9")}, "\xE9"},
        {NON_ID, {ucs4("NI--1b")}, "\x1b"},
        {NON_ID, {ucs4("NI--4G")}, "NI--4G"},
        {ILLEGAL, {ucs4("NI--41")}, "NI--41"},
        {ILLEGAL, {ucs4("IL--41")}, "A"},
        {NON_ID, {ucs4("IL--41")}, "IL--41"},
        {BOTH, {ucs4("IL--7eNI--7E")}, "~~"},
        {BOTH, {ucs4("NIL--41")}, "NA"},
        {NON_ID, {ucs4("NINI--42")}, "NIB"},
        {NON_ID, {ucs4("NI") + ucs4le({0xFEFF}) + ucs4("--41")}, "A"},
        {NON_ID | CONV_ILLEGAL_SUBSTITUTE, {ucs4("NI") + surrogate + ucs4("--41")}, "NI?--41"},
        {NON_ID, {ucs4("xNI-"), ucs4("-41")}, "xA"},
        {NON_ID, {ucs4("xNI-"), ucs4("yz")}, "xNI-yz"},
        {NON_ID, {ucs4("xNI-")}, "xNI-"},
        {NON_ID, {ucs4("NI--4"), ucs4("G")}, "NI--4G"},
        {NON_ID, {ucs4("N"), ucs4("I"), ucs4("-"), ucs4("-"), ucs4("4"), ucs4("1")}, "A"},
        {BOTH, {ucs4("NI"), ucs4("L--41")}, "NA"},
        {BOTH, {ucs4("NI"), ucs4("L-"), ucs4("-41")}, "NA"},
        {NON_ID, {ucs4("가NI--41가")}, KOREAN_GA + "A" + KR_GA + KR_SI},
    };
    for (const auto &c : cases) {
        std::string in;
        for (const std::string &p : c.pieces)
            in += p;
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.flags << " -> " << c.out);
        EXPECT_EQ(through_stream(c.flags, c.pieces), c.out);
        EXPECT_EQ(cuts_that_change(c.flags, in, c.out, between_characters), std::vector<size_t>{});
    }
}

TEST(EngineRestore, RestoredByteIsMarkedAndNotCounted)
{
    Engine e(ucs4le_encoding(), iso2022kr_encoding(), NON_ID);
    const Outcome o = e.convert(ucs4("NI--41é"));
    EXPECT_EQ(o.ret, 4u);
    EXPECT_EQ(o.out, "A?");
    EXPECT_EQ(e.st->hex_restored, 1);
}

TEST(EngineRestore, HeldValuesThatDoNotFitStayHeld)
{
    Engine e(ucs4le_encoding(), iso2022kr_encoding(), NON_ID);
    Outcome o = e.convert(ucs4("NI-"));
    EXPECT_EQ(o.ret, 0u);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.in_left, 0u);

    const std::string next = ucs4("yz");
    o = e.convert(next, 2);
    EXPECT_EQ(o.ret, CALL_FAILED);
    EXPECT_EQ(o.err, E2BIG);
    EXPECT_EQ(o.in_left, next.size());
    std::string out = o.out;

    o = e.convert(next);
    EXPECT_EQ(o.ret, 0u);
    out += o.out;
    EXPECT_EQ(out, "NI-yz");
}

// After a held value was written as text, the room left may be exactly
// used up by the byte that the rest of the candidate restores.
TEST(EngineRestore, HeldValueWrittenAsTextFillsTheOutput)
{
    Engine e(ucs4le_encoding(), iso2022kr_encoding(), BOTH);
    ASSERT_EQ(e.convert(ucs4("NI")).ret, 0u);
    const std::string next = ucs4("L--41");
    Outcome o = e.convert(next, 1);
    EXPECT_EQ(o.out, "N");
    std::string out = o.out;
    if (o.failed()) {
        EXPECT_EQ(o.err, E2BIG);
        o = e.convert(next.substr(next.size() - o.in_left));
        out += o.out;
    }
    EXPECT_EQ(out, "NA");
}

TEST(EngineRestore, FlushWritesHeldValuesOrKeepsThem)
{
    Engine e(ucs4le_encoding(), iso2022kr_encoding(), NON_ID);
    e.convert(ucs4("가NI-"));
    Outcome o = e.flush(3);
    EXPECT_EQ(o.ret, CALL_FAILED) << "SI and the three values need 4 bytes";
    EXPECT_EQ(o.err, E2BIG);
    EXPECT_EQ(o.out, "");

    o = e.flush(4);
    EXPECT_EQ(o.ret, 0u);
    EXPECT_EQ(o.out, KR_SI + "NI-");
    EXPECT_EQ(e.st->restore_buf_len, 0u);
}

TEST(EngineRestore, ResetWithoutOutputKeepsHeldValues)
{
    Engine e(ucs4le_encoding(), iso2022kr_encoding(), NON_ID);
    e.convert(ucs4("NI-"));
    EXPECT_EQ(e.reset().ret, 0u);
    EXPECT_EQ(e.convert(ucs4("-41")).out, "A");
}

TEST(EngineRestore, HeldValuesWaitWhileTheFlagsAreOff)
{
    Engine e(ucs4le_encoding(), iso2022kr_encoding(), NON_ID);
    e.convert(ucs4("NI-"));
    e.st->conv_flags = 0;
    EXPECT_EQ(e.convert(ucs4("ab")).out, "ab");
    EXPECT_EQ(e.flush().out, "NI-");
}

// A text with hex strings whole, cut and broken, non-identical characters
// and Korean, under every mix of the restore and the hex flags.
struct MixedText {
    uint32_t flags;
    std::string text;
};

std::vector<MixedText> mixed_texts()
{
    std::vector<MixedText> all;
    for (uint32_t restore : {ILLEGAL, NON_ID, BOTH}) {
        for (uint32_t hex : {0u, CONV_NON_ID_HEX, CONV_ILLEGAL_HEX, CONV_NON_ID_HEX | CONV_ILLEGAL_HEX}) {
            const std::string illegal = (hex & CONV_ILLEGAL_HEX) ? ucs4le({0xD800, 0x80000000}) : "";
            all.push_back({restore | hex, ucs4("한국어 aNI--41b NIL--41 NINI--42 NI--4G é IL--7e IL-") + illegal +
                                              ucs4("x 😀 NI-") + ucs4le({0xFEFF}) + ucs4("-5A 다NI--e9 끝 NI-")});
        }
    }
    return all;
}

TEST(EngineRestore, OutputDoesNotDependOnWhereCallsEnd)
{
    for (const MixedText &m : mixed_texts()) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << m.flags);
        Engine whole(ucs4le_encoding(), iso2022kr_encoding(), m.flags);
        const StreamOutcome one = whole.stream({m.text});

        for (size_t cut = 0; cut <= m.text.size(); cut += 4) {
            SCOPED_TRACE(testing::Message() << "cut at byte " << cut);
            Engine e(ucs4le_encoding(), iso2022kr_encoding(), m.flags);
            const StreamOutcome two = e.stream({m.text.substr(0, cut), m.text.substr(cut)});
            EXPECT_EQ(two.out, one.out);
            EXPECT_EQ(two.non_id, one.non_id);
        }
        for (size_t first : {16u, 32u, 60u, 128u, 200u}) {
            for (size_t len : {4u, 8u, 12u, 16u, 20u, 24u}) {
                SCOPED_TRACE(testing::Message() << "cuts at bytes " << first << ", " << first + len);
                Engine e(ucs4le_encoding(), iso2022kr_encoding(), m.flags);
                const StreamOutcome three =
                    e.stream({m.text.substr(0, first), m.text.substr(first, len), m.text.substr(first + len)});
                EXPECT_EQ(three.out, one.out);
                EXPECT_EQ(three.non_id, one.non_id);
            }
        }
    }
}

// A call that ends inside a character leaves its bytes for the next call;
// inside a possible hex string that must not end the string.
TEST(EngineRestore, OutputDoesNotDependOnACharacterCutBetweenCalls)
{
    for (const MixedText &m : mixed_texts()) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << m.flags);
        Engine whole(ucs4le_encoding(), iso2022kr_encoding(), m.flags);
        const std::string one = whole.stream({m.text}).out;
        EXPECT_EQ(cuts_that_change(m.flags, m.text, one, inside_a_character), std::vector<size_t>{});
    }
}

} // namespace
