// SPDX-License-Identifier: MIT
// The policies for illegal and non-identical characters, the one-shot
// handling of NUL and incomplete input, and transliteration.  The policy
// table runs on two targets, ISO-2022-KR and the probe encoding: the engine
// must take every replacement from the target it is given.
#include "engine_harness.h"

#include <icvhost/translit_abi.h>

namespace {

using namespace std::string_literals;

// Each of these is one UCS-4LE character of four bytes, so positions and counts in the tests come
// in steps of 4: a return value of 4 is one non-identical character, and an in_left of 8 is two
// unread ones. The tests build an Engine with a set of flags, feed it such strings and compare the
// Outcome with what the policy demands.
const std::string A = ucs4("a");
const std::string B = ucs4("b");
const std::string GA = ucs4("가");
const std::string NA = ucs4("나");
const std::string E_ACUTE = ucs4("é");

struct Target {
    const char *name;
    const encoding_desc *desc;
    std::string non_id_text; // what the target writes for "?"
};

std::vector<Target> targets()
{
    return {{"ISO-2022-KR", iso2022kr_encoding(), "?"}, {"probe", &probe::desc, probe::NON_ID_TEXT}};
}

// `expected` with each "?" replaced by the target's non_id text.
std::string on_target(const std::string &expected, const Target &t)
{
    // Every question mark counts as a placeholder, so a case must not expect a literal one from
    // its input. "a?b" becomes "a", the target's text, "b".
    std::string s;
    for (char c : expected)
        s += c == '?' ? t.non_id_text : std::string(1, c);
    return s;
}

// A non-identical character counts as 4 in the return value whichever policy handles it, even when
// it is dropped. An illegal value that a policy handles adds nothing, so those rows return 0.
TEST(EnginePolicy, ChainsOnEveryTarget)
{
    const std::string non_id = A + E_ACUTE + B;
    // This character is U+1F600, stored as the bytes 00 F6 01 00, so its hex form shows the byte
    // order as well as the zero bytes.
    const std::string astral = A + ucs4("😀") + B;
    const std::string surrogate = A + ucs4le({0xD800}) + B;
    const std::string too_big = A + ucs4le({0x80000000}) + B;
    // The hex form takes the source bytes one by one, not the code point: U+00E9 is stored as E9
    // 00 00 00 and becomes four groups of six characters, 24 in all.
    const std::string e_hex = "aNI--E9NI--00NI--00NI--00b";
    const std::string surrogate_hex = "aIL--00IL--D8IL--00IL--00b";
    // The rows with several flags pin the precedence. For non-identical characters drop beats hex
    // and hex beats transliteration; for illegal values drop beats substitution and substitution
    // beats hex. Flags of one family leave the other family's characters at their default.
    const struct {
        uint32_t flags;
        std::string in;
        std::string out; // "?" stands for the target's non_id text
        size_t ret;      // CALL_FAILED: EILSEQ at the bad value
    } cases[] = {
        {0, non_id, "a?b", 4},
        {CONV_NON_ID_DROP, non_id, "ab", 4},
        {CONV_NON_ID_HEX, non_id, e_hex, 4},
        {CONV_NON_ID_HEX, astral, "aNI--00NI--F6NI--01NI--00b", 4},
        {CONV_NON_ID_DROP | CONV_NON_ID_HEX, non_id, "ab", 4},
        {CONV_NON_ID_TRANSLIT, non_id, "a?b", 4}, // no transliteration module
        {CONV_NON_ID_HEX | CONV_NON_ID_TRANSLIT, non_id, e_hex, 4},
        {CONV_ILLEGAL_DROP | CONV_ILLEGAL_SUBSTITUTE | CONV_ILLEGAL_HEX, non_id, "a?b", 4},
        {0, surrogate, "a", CALL_FAILED},
        {CONV_NON_ID_DROP | CONV_NON_ID_HEX | CONV_NON_ID_TRANSLIT, surrogate, "a", CALL_FAILED},
        {CONV_ILLEGAL_DROP, surrogate, "ab", 0},
        {CONV_ILLEGAL_SUBSTITUTE, surrogate, "a?b", 0},
        {CONV_ILLEGAL_HEX, surrogate, surrogate_hex, 0},
        {CONV_ILLEGAL_HEX, too_big, "aIL--00IL--00IL--00IL--80b", 0},
        {CONV_ILLEGAL_DROP | CONV_ILLEGAL_SUBSTITUTE | CONV_ILLEGAL_HEX, surrogate, "ab", 0},
        {CONV_ILLEGAL_DROP | CONV_ILLEGAL_SUBSTITUTE, surrogate, "ab", 0},
        {CONV_ILLEGAL_SUBSTITUTE | CONV_ILLEGAL_HEX, surrogate, "a?b", 0},
    };
    for (const Target &t : targets()) {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << t.name << " flags 0x" << std::hex << c.flags << " -> " << c.out);
            Engine e(ucs4le_encoding(), t.desc, c.flags);
            const Outcome o = e.convert(c.in);
            EXPECT_EQ(o.ret, c.ret);
            EXPECT_EQ(o.out, on_target(c.out, t));
            if (c.ret == CALL_FAILED) {
                EXPECT_EQ(o.err, EILSEQ);
                EXPECT_EQ(o.st_errno, EILSEQ);
                // The illegal value itself stays unread along with the "b" behind it, 4 + 4 bytes,
                // so the caller can find it at the input position.
                EXPECT_EQ(o.in_left, 8u);
            } else {
                EXPECT_EQ(o.st_errno, 0);
                EXPECT_EQ(o.in_left, 0u);
            }
        }
    }
}

// Three of the characters are missing from both targets, so the result is 3 * 4 = 12. It must be
// the same for each policy, because the count is of source bytes and not of what was written for
// them.
TEST(EnginePolicy, CountsSourceBytesOfNonIdenticalCharacters)
{
    const std::string text = ucs4("é 😀 ÿ ok");
    for (const Target &t : targets()) {
        for (uint32_t flags : {0u, CONV_NON_ID_DROP, CONV_NON_ID_HEX, CONV_NON_ID_TRANSLIT, CONV_ILLEGAL_DROP}) {
            SCOPED_TRACE(testing::Message() << t.name << " flags 0x" << std::hex << flags);
            Engine e(ucs4le_encoding(), t.desc, flags);
            EXPECT_EQ(e.convert(text).ret, 12u);
        }
    }
}

// The probe target lacks "@" and "~", which are plain ASCII, so the engine may not assume that
// ASCII is always mapped. With the Korean character that makes three non-identical characters, 12
// bytes.
TEST(EnginePolicy, ProbeTargetDecidesWhatIsNonIdentical)
{
    Engine e(ucs4le_encoding(), &probe::desc, CONV_NON_ID_HEX);
    const Outcome o = e.convert(ucs4("a@b~가"));
    EXPECT_EQ(o.ret, 12u);
    // The s suffix keeps the zero bytes: each literal is the full four-byte UCS-4LE form, which a
    // plain C string would cut at its first zero.
    EXPECT_EQ(o.out,
              "a" + hex_string("NI--", "@\0\0\0"s) + "b" + hex_string("NI--", "~\0\0\0"s) + hex_string("NI--", GA));
}

// The hex text is ASCII, so SI must come before it and SO again before the next Korean character.
// The designation is written once, since returning to ASCII does not cancel it.
TEST(EnginePolicy, KoreanBeforeAReplacementShiftsBackFirst)
{
    Engine e(ucs4le_encoding(), iso2022kr_encoding(), CONV_NON_ID_HEX);
    const Outcome o = e.convert(GA + E_ACUTE + NA);
    EXPECT_EQ(o.ret, 4u);
    EXPECT_EQ(o.out, KR_DESIGNATION + KR_SO + KR_GA + KR_SI + "NI--E9NI--00NI--00NI--00" + KR_SO + KR_NA);
}

// Room for all but the last byte of a 24-character replacement: nothing of
// it may stay, in the output or in the target's state.
TEST(EnginePolicy, ReplacementOneByteShortLeavesNoTrace)
{
    {
        Engine e(ucs4le_encoding(), &probe::desc, CONV_NON_ID_HEX);
        Outcome o = e.convert(A + E_ACUTE, 1 + 23);
        EXPECT_EQ(o.ret, CALL_FAILED);
        EXPECT_EQ(o.err, E2BIG);
        EXPECT_EQ(o.out, "a");
        EXPECT_EQ(o.in_left, 4u);
        EXPECT_EQ(probe::written(e.st), 1u) << "the target's state was not rolled back";

        // A retry of the unread character with exactly enough room must succeed on the same
        // engine.
        o = e.convert(E_ACUTE, 24);
        EXPECT_EQ(o.ret, 4u);
        EXPECT_EQ(o.out, "NI--E9NI--00NI--00NI--00");
        // One byte for the "a" and 24 for the replacement. A higher count would mean that the
        // abandoned attempt had left its writes in the target's state.
        EXPECT_EQ(probe::written(e.st), 25u);
    }
    {
        // After Korean the replacement needs SI as well: 25 bytes.
        Engine e(ucs4le_encoding(), iso2022kr_encoding(), CONV_NON_ID_HEX);
        const std::string korean = KR_DESIGNATION + KR_SO + KR_GA;
        // The Korean part takes 7 bytes and the replacement 25, so 31 bytes of room are one short
        // of the 32 needed.
        Outcome o = e.convert(GA + E_ACUTE, korean.size() + 24);
        EXPECT_EQ(o.ret, CALL_FAILED);
        EXPECT_EQ(o.err, E2BIG);
        EXPECT_EQ(o.out, korean);
        EXPECT_EQ(o.in_left, 4u);

        // Had the SI of the abandoned replacement stayed in the state, this character would come
        // out with a new SO in front.
        o = e.convert(NA);
        EXPECT_EQ(o.out, KR_NA) << "SO must still be in effect";
        EXPECT_EQ(e.flush().out, KR_SI);
    }
}

// With via_iconvstr set, a NUL ends the conversion unless CONV_NUL_SKIP drops it, and a cut
// character at the end falls under the illegal-input policies. Without it, NUL is an ordinary
// character and a cut tail is EINVAL whatever those flags say.
TEST(EnginePolicy, OneShotNulAndIncompleteInput)
{
    // Stopping at the NUL leaves it unread together with "cd", three characters or 12 bytes.
    const std::string with_nul = A + B + ucs4le({0}) + ucs4("cd");
    // Ten bytes: two whole characters and the first half of a third. Hex and drop both yield
    // nothing for the half, while substitution writes one replacement.
    const std::string cut = A + B + ucs4("c").substr(0, 2);
    const struct {
        int via_iconvstr;
        uint32_t flags;
        std::string in;
        std::string out;
        int err; // 0: the call succeeds
        size_t in_left;
    } cases[] = {
        {1, 0, with_nul, "ab", 0, 12},
        {1, CONV_NUL_SKIP, with_nul, "abcd", 0, 0},
        {0, 0, with_nul, "ab"s + '\0' + "cd", 0, 0},
        {0, CONV_NUL_SKIP, with_nul, "ab"s + '\0' + "cd", 0, 0},
        {1, 0, cut, "ab", EINVAL, 2},
        {1, CONV_ILLEGAL_SUBSTITUTE, cut, "ab?", 0, 0},
        {1, CONV_ILLEGAL_HEX, cut, "ab", 0, 0},
        {1, CONV_ILLEGAL_DROP, cut, "ab", 0, 0},
        {0, CONV_ILLEGAL_SUBSTITUTE, cut, "ab", EINVAL, 2},
        {1, CONV_ILLEGAL_SUBSTITUTE, GA + A.substr(0, 3), KR_DESIGNATION + KR_SO + KR_GA + KR_SI + "?", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "via_iconvstr " << c.via_iconvstr << " flags 0x" << std::hex << c.flags);
        Engine e(ucs4le_encoding(), iso2022kr_encoding(), c.flags);
        e.st->via_iconvstr = c.via_iconvstr;
        const Outcome o = e.convert(c.in);
        EXPECT_EQ(o.ret, c.err ? CALL_FAILED : 0u);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.st_errno, c.err);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.in_left, c.in_left);
    }
}

// ---- transliteration --------------------------------------------------------

// What the test transliteration offers, and what it was asked.
struct TranslitScript {
    // 1 offers the buffer as a replacement. 0 declines, and the engine must then ignore the buffer
    // even if it was filled.
    int ret = 0;
    std::vector<uint32_t> values; // stored into the buffer
    // In bytes, four for each value. It is kept apart from values so that a case can report a
    // length that does not match them.
    uint64_t len = 0;             // stored as the length
    int calls = 0;
    std::vector<uint32_t> asked;
};
// The callback has no context argument, so script and answers pass through this global. A test
// must assign it before converting, which also clears the call count.
TranslitScript script;

int scripted_transliterate(uint32_t *buf, uint64_t *len, const uint32_t *ucs4_values, uint64_t ucs4_len)
{
    ++script.calls;
    script.asked.assign(ucs4_values, ucs4_values + ucs4_len / 4);
    // The copy stops at the end of the engine's buffer, but the length is stored as scripted, so a
    // case can claim 68 bytes without writing past 64.
    for (size_t i = 0; i < script.values.size() && i < TRANSLIT_BUF_VALUES; ++i)
        buf[i] = script.values[i];
    *len = script.len;
    return script.ret;
}

// Widens each character to one 32-bit value; the braces select the vector's iterator-range
// constructor.
std::vector<uint32_t> values_of(const std::string &ascii) { return {ascii.begin(), ascii.end()}; }

// A replacement is taken whole or not at all. If one value has no mapping, or the length is odd or
// too large, the target's own substitute is written instead, even though "e" alone would have
// fitted. An accepted empty replacement writes nothing.
TEST(EngineTranslit, ReplacementsForANonIdenticalCharacter)
{
    const std::string full = "abcdefghijklmnop";
    // Sixteen values of 4 bytes fill the buffer at 64, the largest length accepted; 68 is one
    // value too many. The 16 letters above rely on this size.
    static_assert(TRANSLIT_BUF_VALUES == 16);
    const uint32_t T = CONV_NON_ID_TRANSLIT;
    const struct {
        const char *what;
        uint32_t flags;
        int ret;
        std::vector<uint32_t> values;
        uint64_t len;
        std::string in;
        std::string out;
        int calls;
    } cases[] = {
        {"one value", T, 1, {0x65}, 4, E_ACUTE, "e", 1},
        {"two values", T, 1, {0x65, 0x27}, 8, E_ACUTE, "e'", 1},
        {"empty", T, 1, {}, 0, E_ACUTE, "", 1},
        {"declined", T, 0, {0x65}, 4, E_ACUTE, "?", 1},
        {"a value the target lacks", T, 1, {0x65, 0xE9}, 8, E_ACUTE, "?", 1},
        {"Korean", T, 1, {0xAC00}, 4, E_ACUTE, KR_DESIGNATION + KR_SO + KR_GA, 1},
        {"the whole buffer", T, 1, values_of(full), 64, E_ACUTE, full, 1},
        {"length not a multiple of 4", T, 1, {0x65, 0x27}, 6, E_ACUTE, "?", 1},
        {"length beyond the buffer", T, 1, values_of(full), 68, E_ACUTE, "?", 1},
        {"hex first", CONV_NON_ID_HEX | T, 1, {0x65}, 4, E_ACUTE, "NI--E9NI--00NI--00NI--00", 0},
        {"drop first", CONV_NON_ID_DROP | T, 1, {0x65}, 4, E_ACUTE, "", 0},
        {"not asked for", 0, 1, {0x65}, 4, E_ACUTE, "?", 0},
        {"mapped characters", T, 1, {0x65}, 4, A + GA, "a" + KR_DESIGNATION + KR_SO + KR_GA, 0},
        {"illegal input", CONV_ILLEGAL_SUBSTITUTE | T, 1, {0x65}, 4, ucs4le({0xD800}), "?", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        script = TranslitScript{c.ret, c.values, c.len, 0, {}};
        Engine e(ucs4le_encoding(), iso2022kr_encoding(), c.flags);
        e.st->translit_fn = scripted_transliterate;
        const Outcome o = e.convert(c.in);
        // The character counts as non-identical even when its transliteration succeeded. The other
        // inputs are mapped or illegal, and neither kind counts.
        EXPECT_EQ(o.ret, c.in == E_ACUTE ? 4u : 0u);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(script.calls, c.calls);
        if (c.calls) {
            EXPECT_EQ(script.asked, std::vector<uint32_t>{0xE9});
        }
    }
}

// The engine does not keep a replacement that found no room. The character stays unread, and the
// retry calls the function a second time.
TEST(EngineTranslit, ReplacementThatDoesNotFitIsAskedForAgain)
{
    script = TranslitScript{1, {0x65, 0x27}, 8, 0, {}};
    Engine e(ucs4le_encoding(), iso2022kr_encoding(), CONV_NON_ID_TRANSLIT);
    e.st->translit_fn = scripted_transliterate;
    Outcome o = e.convert(E_ACUTE, 1);
    EXPECT_EQ(o.ret, CALL_FAILED);
    EXPECT_EQ(o.err, E2BIG);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.in_left, 4u);

    o = e.convert(E_ACUTE, 2);
    EXPECT_EQ(o.ret, 4u);
    EXPECT_EQ(o.out, "e'");
    EXPECT_EQ(script.calls, 2);
}

} // namespace
