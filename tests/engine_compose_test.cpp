// SPDX-License-Identifier: MIT
// Composition through a table set on the conv_state: several source
// characters read as one (mode 0), and marker values expanded into several
// target characters while writing (mode 1).
#include "engine_harness.h"

namespace {

// Yields no character of its own: the rows below expect it to vanish, even between the two halves
// of a gathering.
const std::string BOM = ucs4le({0xFEFF});

// "ab" -> "X", "a" -> "Y" (never reached: the first record decides),
// "cde" -> "Z".
const comp_record LETTERS[] = {
    {{'a', 'b'}, 2, 'X'},
    {{'a'}, 1, 'Y'},
    {{'c', 'd', 'e'}, 3, 'Z'},
};

// Compatibility jamo KIYEOK + A -> the syllable GA.
const comp_record JAMO[] = {
    {{0x3131, 0x314F}, 2, 0xAC00},
};

// Circled digit one -> "(1)"; circled digit two -> nothing.
const comp_record EXPANSIONS[] = {
    {{'a', 'b'}, 2, 'X'},
    {{'(', '1', ')'}, 3, probe::MARKER_BASE + 1},
    {{}, 0, probe::MARKER_BASE + 2},
};

// Only the pointer is stored, so the table must outlive the engine; the arrays passed here are
// static. N is taken from the array type and cannot disagree with the table.
template <size_t N> void use_table(Engine &e, int mode, const comp_record (&table)[N])
{
    e.st->comp_mode = mode;
    e.st->comp_table = table;
    e.st->comp_table_len = N;
}

// Each call builds a new engine, so nothing held from one input can reach the next.
std::string composed(const std::vector<std::string> &pieces)
{
    Engine e(ucs4le_encoding(), &probe::desc);
    use_table(e, 0, LETTERS);
    return e.stream(pieces).out;
}

// The offsets, among those that `at` accepts, where cutting the input into
// two calls changes the output.
template <class Pred> std::vector<size_t> cuts_that_change(const std::string &in, const std::string &whole, Pred at)
{
    std::vector<size_t> differ;
    // Both ends are included: at 0 and at in.size() one piece is empty, and a call without input
    // must not disturb a gathering either.
    for (size_t cut = 0; cut <= in.size(); ++cut)
        if (at(cut) && composed({in.substr(0, cut), in.substr(cut)}) != whole)
            differ.push_back(cut);
    return differ;
}

// A UCS-4LE character has four bytes: offset 4 lies between two characters, offset 5 inside the
// second.
bool between_characters(size_t offset) { return offset % 4 == 0; }
bool inside_a_character(size_t offset) { return offset % 4 != 0; }

// A gathering that fails gives up its first character and tries again from the next. In "aab" the
// first "a" is followed by "a", not "b", and is written alone; the second meets its "b", so the
// result is "aX". Rows with several pieces make a call end while values are held.
const struct {
    std::vector<std::string> pieces; // one call each, then a flush
    std::string out;
} GATHERING[] = {
    {{ucs4("ab")}, "X"},
    {{ucs4("ar")}, "ar"},
    {{ucs4("a")}, "a"},
    {{ucs4("cde")}, "Z"},
    {{ucs4("cdx")}, "cdx"},
    {{ucs4("xabyabab")}, "xXyXX"},
    {{ucs4("aab")}, "aX"},
    {{ucs4("a") + BOM + ucs4("b")}, "X"},
    {{ucs4("a"), ucs4("b")}, "X"},
    {{ucs4("a"), ucs4("r")}, "ar"},
    {{ucs4("c"), ucs4("d"), ucs4("e")}, "Z"},
    {{ucs4("c"), ucs4("d")}, "cd"},
    {{ucs4("c"), ucs4("dx")}, "cdx"},
    {{ucs4("cd"), ucs4("x")}, "cdx"},
    {{ucs4("a"), ucs4("ab")}, "aX"},
    {{ucs4("a"), BOM + ucs4("b")}, "X"},
    {{ucs4("a") + BOM, ucs4("b")}, "X"},
};

TEST(EngineCompose, GatheringWhileReading)
{
    for (const auto &c : GATHERING) {
        std::string in;
        for (const std::string &p : c.pieces)
            in += p;
        SCOPED_TRACE(testing::Message() << c.pieces.size() << " pieces -> " << c.out);
        EXPECT_EQ(composed(c.pieces), c.out);
        // Comparing with an empty list, not testing a flag, makes a failure print the offending
        // offsets. For "cde", 12 bytes, the cuts tried here are 0, 4, 8 and 12.
        EXPECT_EQ(cuts_that_change(in, c.out, between_characters), std::vector<size_t>{});
    }
}

// A call that ends inside a character leaves its bytes for the next call;
// inside a gathering that must not end the gathering.
TEST(EngineCompose, CharacterCutBetweenCallsChangesNothing)
{
    for (const auto &c : GATHERING) {
        std::string in;
        for (const std::string &p : c.pieces)
            in += p;
        SCOPED_TRACE(testing::Message() << c.pieces.size() << " pieces -> " << c.out);
        // For "cde" these are the nine other offsets, such as 5, where "c" is held and one byte of
        // "d" has been seen.
        EXPECT_EQ(cuts_that_change(in, c.out, inside_a_character), std::vector<size_t>{});
    }
}

TEST(EngineCompose, KoreanJamoComposeIntoASyllable)
{
    const std::string kiyeok = ucs4le({0x3131});
    const std::string a = ucs4le({0x314F});
    const std::string syllable = KR_DESIGNATION + KR_SO + KR_GA + KR_SI;
    const struct {
        std::vector<std::string> pieces;
        std::string out;
    } cases[] = {
        {{kiyeok + a}, syllable},
        {{kiyeok, a}, syllable},
        {{kiyeok}, KR_DESIGNATION + KR_SO + "\x24\x21" + KR_SI},
    };
    // The last case never sees its vowel: the flush finds an unfinished sequence and writes KIYEOK
    // by its own code, 24 21, inside the usual designation and shifts.
    for (const auto &c : cases) {
        Engine e(ucs4le_encoding(), iso2022kr_encoding());
        use_table(e, 0, JAMO);
        EXPECT_EQ(e.stream(c.pieces).out, c.out);
    }
}

// Through the exported descriptors, on tables whose gathered values the
// target lacks or whose sequences overlap: every cut, between characters or
// inside one, gives what one call and a flush give, result included.
const comp_record CHOSEONG[] = {
    {{0x1100, 0x1161}, 2, 0xAC00}, // choseong KIYEOK + jungseong A: no counterpart alone
};
// On "pqs" the first record holds "p" and "q" until "s" rules it out. "p" is then written alone,
// and the "q" already held must start the second record, which "s" completes.
const comp_record OVERLAPPING[] = {
    {{'p', 'q', 'r'}, 3, 0xAC00},
    {{'q', 's'}, 2, 0xB098},
};
// "q" alone composes, but only where no record beginning with "p" decides.
const comp_record Q_ALONE[] = {
    {{'p', 'q', 'r'}, 3, 0xAC00},
    {{'q'}, 1, 0xB098},
};
// Used from ISO-2022-KR to UCS-4LE, where shift bytes and designations between "p" and "q" are no
// characters and must not end the gathering.
const comp_record PQ[] = {
    {{'p', 'q'}, 2, 'X'},
};

TEST(EngineCompose, GatheringsDoNotDependOnWhereCallsEnd)
{
    const std::string kiyeok = ucs4le({0x1100});
    const std::string a = ucs4le({0x1161});
    const std::string kr_ga = KR_DESIGNATION + KR_SO + KR_GA + KR_SI;
    const std::string kr_na = KR_DESIGNATION + KR_SO + KR_NA + KR_SI;
    const std::string kiyeok_hex = hex_string("NI--", kiyeok);
    const struct {
        const char *what;
        bool reverse; // ISO-2022-KR to UCS-4LE
        std::vector<comp_record> table;
        uint32_t flags;
        std::vector<std::string> pieces;
        std::string out;
        // Counted in source bytes, hence 4 for one lacking UCS-4LE character. A value written only
        // by the flush gives 0, since the flush's own result is not part of the sum.
        uint64_t non_id; // sum of the conversion calls' results
    } cases[] = {
        {"lacked value, then ASCII",
         false,
         {std::begin(CHOSEONG), std::end(CHOSEONG)},
         0,
         {kiyeok + ucs4("A")},
         "?A",
         4},
        {"lacked value held", false, {std::begin(CHOSEONG), std::end(CHOSEONG)}, 0, {kiyeok, ucs4("A")}, "?A", 4},
        {"lacked value at the flush", false, {std::begin(CHOSEONG), std::end(CHOSEONG)}, 0, {kiyeok}, "?", 0},
        {"lacked value dropped",
         false,
         {std::begin(CHOSEONG), std::end(CHOSEONG)},
         CONV_NON_ID_DROP,
         {kiyeok, ucs4("A")},
         "A",
         4},
        {"lacked value as hex",
         false,
         {std::begin(CHOSEONG), std::end(CHOSEONG)},
         CONV_NON_ID_HEX,
         {kiyeok, ucs4("A")},
         kiyeok_hex + "A",
         4},
        {"lacked value as hex at the flush",
         false,
         {std::begin(CHOSEONG), std::end(CHOSEONG)},
         CONV_NON_ID_HEX,
         {kiyeok},
         kiyeok_hex,
         0},
        {"lacked values compose", false, {std::begin(CHOSEONG), std::end(CHOSEONG)}, 0, {kiyeok, a}, kr_ga, 0},
        {"lacked value before a composition",
         false,
         {std::begin(CHOSEONG), std::end(CHOSEONG)},
         0,
         {kiyeok + kiyeok + a},
         "?" + kr_ga,
         4},
        {"overlapping sequences",
         false,
         {std::begin(OVERLAPPING), std::end(OVERLAPPING)},
         0,
         {ucs4("pqs")},
         "p" + kr_na,
         0},
        {"overlapping sequences held",
         false,
         {std::begin(OVERLAPPING), std::end(OVERLAPPING)},
         0,
         {ucs4("pq"), ucs4("s")},
         "p" + kr_na,
         0},
        {"longer sequence", false, {std::begin(OVERLAPPING), std::end(OVERLAPPING)}, 0, {ucs4("ppqr")}, "p" + kr_ga, 0},
        {"second value at the flush",
         false,
         {std::begin(OVERLAPPING), std::end(OVERLAPPING)},
         0,
         {ucs4("pq")},
         "pq",
         0},
        {"second value composes alone",
         false,
         {std::begin(Q_ALONE), std::end(Q_ALONE)},
         0,
         {ucs4("pqx")},
         "p" + kr_na + "x",
         0},
        {"second value composes alone at the flush",
         false,
         {std::begin(Q_ALONE), std::end(Q_ALONE)},
         0,
         {ucs4("pq")},
         "p" + kr_na,
         0},
        {"shift bytes inside a gathering", true, {std::begin(PQ), std::end(PQ)}, 0, {"p\x0e", "\x0fq"}, ucs4("X"), 0},
        {"designation inside a gathering", true, {std::begin(PQ), std::end(PQ)}, 0, {"p\x1b$)Cq"}, ucs4("X"), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new engine for each run, so a cut cannot inherit shift state or held values from the
        // one before. The engine keeps a pointer into c.table, which outlives it.
        const auto run = [&](const std::vector<std::string> &pieces) {
            Engine e(c.reverse ? iso2022kr_encoding() : ucs4le_encoding(),
                     c.reverse ? ucs4le_encoding() : iso2022kr_encoding(), c.flags);
            e.st->comp_table = c.table.data();
            e.st->comp_table_len = c.table.size();
            const StreamOutcome s = e.stream(pieces);
            return std::make_pair(s.out, s.non_id);
        };
        EXPECT_EQ(run(c.pieces), std::make_pair(c.out, c.non_id));
        std::string in;
        for (const std::string &p : c.pieces)
            in += p;
        // The pieces are joined and cut anew at each offset, so a row covers far more splits than
        // the one it lists.
        for (size_t cut = 0; cut <= in.size(); ++cut) {
            const auto split = run({in.substr(0, cut), in.substr(cut)});
            EXPECT_EQ(split.first, c.out) << "cut at " << cut;
            // A call that ends inside a character fails with EINVAL: its count is not reported.
            if (c.reverse || between_characters(cut)) {
                EXPECT_EQ(split.second, c.non_id) << "cut at " << cut;
            }
        }
    }
}

// The held "a" came before the illegal value and must be written before the error is reported. The
// surrogate D800 and the "b" after it both stay unread, 4 + 4 = 8 bytes.
TEST(EngineCompose, HeldGatheringMeetsAnIllegalValue)
{
    Engine e(ucs4le_encoding(), &probe::desc);
    use_table(e, 0, LETTERS);
    ASSERT_EQ(e.convert(ucs4("a")).out, "");
    const Outcome o = e.convert(ucs4le({0xD800}) + ucs4("b"));
    EXPECT_EQ(o.ret, CALL_FAILED);
    EXPECT_EQ(o.err, EILSEQ);
    EXPECT_EQ(o.out, "a");
    EXPECT_EQ(o.in_left, 8u);
}

// A failed gathering gives up one character at a time, as one call over
// "cdx" with one byte of room writes "c" and stops in front of "d".
TEST(EngineCompose, HeldGatheringThatDoesNotFitStaysHeld)
{
    Engine e(ucs4le_encoding(), &probe::desc);
    use_table(e, 0, LETTERS);
    e.convert(ucs4("cd"));
    Outcome o = e.convert(ucs4("x"), 1);
    EXPECT_EQ(o.ret, CALL_FAILED);
    EXPECT_EQ(o.err, E2BIG);
    EXPECT_EQ(o.out, "c");
    // "x" stays unread although the call made progress, because the held "d" has to be written
    // ahead of it.
    EXPECT_EQ(o.in_left, 4u);
    // Only "d" remains: "c" left the buffer when it was written, so the next call cannot repeat
    // it.
    EXPECT_EQ(e.st->comp_buf_len, 1u);

    o = e.convert(ucs4("x"));
    EXPECT_EQ(o.ret, 0u);
    EXPECT_EQ(o.out, "dx");
}

// Unlike a conversion call, the flush is all or nothing: "cd" needs two bytes, so with room for
// one it writes nothing, not even "c", and keeps both values for another try.
TEST(EngineCompose, FlushWritesTheGatheringOrKeepsIt)
{
    Engine e(ucs4le_encoding(), &probe::desc);
    use_table(e, 0, LETTERS);
    e.convert(ucs4("cd"));
    Outcome o = e.flush(1);
    EXPECT_EQ(o.ret, CALL_FAILED);
    EXPECT_EQ(o.err, E2BIG);
    EXPECT_EQ(o.out, "");

    o = e.flush(2);
    EXPECT_EQ(o.ret, 0u);
    EXPECT_EQ(o.out, "cd");
    EXPECT_EQ(e.st->comp_buf_len, 0u);
}

// Values left in comp_buf are written at the flush: composed by the table
// they were gathered by, each as a character of its own when the caller has
// since removed the table or set expansion.
TEST(EngineCompose, FlushWritesHeldValues)
{
    const std::string kr_na = KR_DESIGNATION + KR_SO + KR_NA + KR_SI;
    // The state is filled by hand, which allows combinations that gathering alone would not leave,
    // such as held values with no table. In the last row the table is one for expansion, so its
    // "pq" record must not compose.
    const struct {
        const char *what;
        std::vector<comp_record> table;
        int mode;
        std::vector<uint32_t> held;
        std::string out;
    } cases[] = {
        {"gathering table", {std::begin(OVERLAPPING), std::end(OVERLAPPING)}, 0, {'p', 'q'}, "pq"},
        {"gathering table, the second value composes",
         {std::begin(Q_ALONE), std::end(Q_ALONE)},
         0,
         {'p', 'q'},
         "p" + kr_na},
        {"no table", {}, 0, {'p', 'q'}, "pq"},
        {"no table, a value without counterpart", {}, 0, {0x1100, 'A'}, "?A"},
        {"no table, Hangul", {}, 0, {0xAC00}, KR_DESIGNATION + KR_SO + KR_GA + KR_SI},
        {"expansion table", {std::begin(PQ), std::end(PQ)}, 1, {'p', 'q'}, "pq"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Engine e(ucs4le_encoding(), iso2022kr_encoding());
        // data() of an empty vector need not be null, so the absence of a table is spelled out.
        e.st->comp_table = c.table.empty() ? nullptr : c.table.data();
        e.st->comp_table_len = c.table.size();
        e.st->comp_mode = c.mode;
        // Nothing here checks the size of comp_buf; the rows hold two values at most, and a longer
        // one must still fit.
        std::copy(c.held.begin(), c.held.end(), e.st->comp_buf);
        e.st->comp_buf_len = c.held.size();
        const Outcome o = e.flush();
        EXPECT_EQ(o.ret, 0u);
        EXPECT_EQ(hex_bytes(o.out), hex_bytes(c.out));
        // An emptied buffer shows that a second flush would not write the same values again.
        EXPECT_EQ(e.st->comp_buf_len, 0u);
    }
}

// A reset that is given no output buffer has nowhere to write the held "a". It succeeds and leaves
// it held, so the "b" that follows still completes "X".
TEST(EngineCompose, ResetWithoutOutputKeepsTheGathering)
{
    Engine e(ucs4le_encoding(), &probe::desc);
    use_table(e, 0, LETTERS);
    e.convert(ucs4("a"));
    EXPECT_EQ(e.reset().ret, 0u);
    EXPECT_EQ(e.convert(ucs4("b")).out, "X");
}

TEST(EngineCompose, ExpansionWhileWriting)
{
    // Circled digit one reaches the target as the marker MARKER_BASE + 1, and "#FFFF0001" in a
    // result means that it was not expanded. In mode 1 a marker without a record vanishes, just
    // like one whose record is empty. The table also holds "ab" -> "X", which shows that modes 1
    // and 2 do not gather.
    const struct {
        const char *what;
        int mode;
        bool table;
        std::string in;
        std::string out;
    } cases[] = {
        {"expanded", 1, true, ucs4("x①y"), "x(1)y"},
        {"empty record", 1, true, ucs4("x②y"), "xy"},
        {"no record", 1, true, ucs4("x③y"), "xy"},
        {"no gathering in mode 1", 1, true, ucs4("ab"), "ab"},
        {"no table", 1, false, ucs4("①"), "#FFFF0001"},
        {"mode 0", 0, true, ucs4("①"), "#FFFF0001"},
        {"another mode", 2, true, ucs4("①ab"), "#FFFF0001ab"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Engine e(ucs4le_encoding(), &probe::desc);
        if (c.table)
            use_table(e, c.mode, EXPANSIONS);
        // Set again because use_table is skipped for the row without a table, which still has to
        // run in mode 1.
        e.st->comp_mode = c.mode;
        const Outcome o = e.convert(c.in);
        EXPECT_EQ(o.ret, 0u);
        EXPECT_EQ(o.out, c.out);
    }
}

// With room for three bytes, "x" takes one and "(1)" needs three more. The "(1" that would fit
// must not stay in the output, or the retry would write it twice.
TEST(EngineCompose, ExpansionThatDoesNotFitIsTakenBackWhole)
{
    Engine e(ucs4le_encoding(), &probe::desc);
    use_table(e, 1, EXPANSIONS);
    Outcome o = e.convert(ucs4("x①"), 3);
    EXPECT_EQ(o.ret, CALL_FAILED);
    EXPECT_EQ(o.err, E2BIG);
    EXPECT_EQ(o.out, "x");
    // The circled digit counts as unread as a whole, so the caller can pass it again.
    EXPECT_EQ(o.in_left, 4u);
    EXPECT_EQ(probe::written(e.st), 1u) << "the target's state was not rolled back";

    o = e.convert(ucs4("①"), 3);
    EXPECT_EQ(o.ret, 0u);
    EXPECT_EQ(o.out, "(1)");
    // Room for exactly three bytes is enough. The count goes on from the 1 left by the first call:
    // 1 + 3 = 4.
    EXPECT_EQ(probe::written(e.st), 4u);
}

} // namespace
