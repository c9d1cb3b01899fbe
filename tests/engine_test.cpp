// SPDX-License-Identifier: MIT
// The engine through the built module: the conversion loop on UCS-4LE to
// UCS-4LE, open and close, and flush and reset on UCS-4LE to ISO-2022-KR.
#include "engine_harness.h"

namespace {

// In the tests that convert UCS-4LE to itself these strings are input and expected output alike;
// where the target is ISO-2022-KR they are input, and the expected bytes are put together from the
// KR_ constants. Each is four bytes long, so an in_left of 8 means two unread characters.
const std::string A = ucs4("a");
const std::string B = ucs4("b");
const std::string GA = ucs4("가");
const std::string BOM = ucs4le({0xFEFF});

// ---- the loop, source and target the same encoding --------------------------

TEST(EngineLoop, Ucs4ToUcs4IsIdentity)
{
    // The values appended at the end sit beside the illegal ones and must still pass: 0xFFFD comes
    // just before 0xFFFE, 0xD7FF and 0xE000 enclose the surrogates, and 0x7FFFFFFF is the last
    // value below the high bit. 0x110000 shows that the end of Unicode is not a limit here.
    const std::string text = ucs4("대한민국 헌법 제1조 ① 대한민국은 민주공화국이다.\n😀 é\t") +
                             ucs4le({0x1, 0xFFFD, 0x1FFFE, 0xD7FF, 0xE000, 0x110000, 0x7FFFFFFF});
    Engine e(ucs4le_encoding(), ucs4le_encoding());
    const Outcome o = e.convert(text);
    EXPECT_EQ(o.ret, 0u);
    EXPECT_EQ(o.out, text);
    EXPECT_EQ(o.in_left, 0u);
    EXPECT_EQ(o.st_errno, 0);
}

// A dropped mark is neither an error nor counted as non-identical, so the result stays 0 even for
// an input that consists of one mark and gives no output.
TEST(EngineLoop, ByteOrderMarksAreDroppedWhereverTheyStand)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {BOM + A + B, A + B}, {A + BOM + B, A + B}, {A + B + BOM, A + B}, {BOM + BOM + GA + BOM + BOM, GA}, {BOM, ""},
    };
    for (const auto &c : cases) {
        Engine e(ucs4le_encoding(), ucs4le_encoding());
        const Outcome o = e.convert(c.in);
        EXPECT_EQ(o.ret, 0u);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.in_left, 0u);
    }
}

TEST(EngineLoop, IllegalValueStopsWithEilseqAtTheValue)
{
    // These are the ends of the rejected ranges: both ends of the surrogates and both ends of the
    // values with the high bit set. 0xFFFE0000 is what a byte-order mark in big-endian order looks
    // like when read as little-endian.
    for (uint32_t bad : {0xFFFEu, 0xFFFFu, 0xD800u, 0xDFFFu, 0x80000000u, 0xFFFFFFFFu, 0xFFFE0000u}) {
        SCOPED_TRACE(bad);
        Engine e(ucs4le_encoding(), ucs4le_encoding());
        const Outcome o = e.convert(GA + A + ucs4le({bad}) + B);
        EXPECT_EQ(o.ret, CALL_FAILED);
        EXPECT_EQ(o.err, EILSEQ);
        EXPECT_EQ(o.st_errno, EILSEQ);
        EXPECT_EQ(o.out, GA + A);
        EXPECT_EQ(o.in_left, 8u);
    }
}

// The illegal-input policies do not cover a cut character in a streaming call, since the rest may
// still arrive. The one to three bytes stay unread so that the caller can put them in front of the
// next input.
TEST(EngineLoop, IncompleteTailIsLeftWithEinvalWhateverTheFlags)
{
    for (uint32_t flags : {0u, CONV_ILLEGAL_DROP | CONV_ILLEGAL_SUBSTITUTE | CONV_ILLEGAL_HEX}) {
        for (size_t tail = 1; tail < 4; ++tail) {
            SCOPED_TRACE(testing::Message() << "flags " << flags << " tail " << tail);
            Engine e(ucs4le_encoding(), ucs4le_encoding(), flags);
            const Outcome o = e.convert(GA + A + B.substr(0, tail));
            EXPECT_EQ(o.ret, CALL_FAILED);
            EXPECT_EQ(o.err, EINVAL);
            EXPECT_EQ(o.st_errno, EINVAL);
            EXPECT_EQ(o.out, GA + A);
            EXPECT_EQ(o.in_left, tail);
        }
    }
}

TEST(EngineLoop, OutputSpaceRunningOut)
{
    const struct {
        const char *what;
        std::string in;
        // In bytes, at 4 for each character. Spare room of 1 to 3 bytes stays unused, since a
        // character is never written in part. With no room left even a byte-order mark stays
        // unread, although it would write nothing.
        size_t room;
        std::string out;
        size_t in_left;
    } cases[] = {
        {"used up exactly, a character left", A + B, 4, A, 4},
        {"used up exactly, a byte-order mark left", A + BOM, 4, A, 4},
        {"the next character does not fit", A + B, 7, A, 4},
        {"no character fits", A + B, 3, "", 8},
        {"no room at all", A, 0, "", 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Engine e(ucs4le_encoding(), ucs4le_encoding());
        const Outcome o = e.convert(c.in, c.room);
        EXPECT_EQ(o.ret, CALL_FAILED);
        EXPECT_EQ(o.err, E2BIG);
        EXPECT_EQ(o.st_errno, E2BIG);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.in_left, c.in_left);
    }
}

TEST(EngineLoop, ReplacementThatDoesNotFitIsTakenBackWhole)
{
    // 0xD800 becomes 24 characters of 4 bytes; room for 23 of them.
    const std::string replacement = ucs4("IL--00IL--D8IL--00IL--00");
    Engine e(ucs4le_encoding(), ucs4le_encoding(), CONV_ILLEGAL_HEX);
    const std::string in = A + ucs4le({0xD800}) + B;
    // The room is 4 + 96 - 4 = 96 bytes: "a" and 23 of the 24 replacement characters. Those 23
    // must be withdrawn, or the retry would write them twice.
    Outcome o = e.convert(in, A.size() + replacement.size() - 4);
    EXPECT_EQ(o.ret, CALL_FAILED);
    EXPECT_EQ(o.err, E2BIG);
    EXPECT_EQ(o.out, A);
    EXPECT_EQ(o.in_left, 8u);

    // Input resumes at the unread value, past the "a". The 96 bytes now hold the replacement
    // exactly, and the call still fails because "b" finds no room.
    o = e.convert(in.substr(4), replacement.size());
    EXPECT_EQ(o.ret, CALL_FAILED) << "only the replacement fits";
    EXPECT_EQ(o.out, replacement);
    EXPECT_EQ(o.in_left, 4u);
}

// The first Korean character costs 7 bytes: 4 for the designation, 1 for SO and 2 for the
// character.
TEST(EngineLoop, KsX1001CharacterOneByteShortIsRetriedWhole)
{
    Engine e(ucs4le_encoding(), iso2022kr_encoding());
    // After "a" six bytes remain, one too few. The designation and SO must not be recorded as
    // written either, or the retry would leave them out.
    Outcome o = e.convert(A + GA, 1 + 6);
    EXPECT_EQ(o.ret, CALL_FAILED);
    EXPECT_EQ(o.err, E2BIG);
    EXPECT_EQ(o.out, "a");
    EXPECT_EQ(o.in_left, 4u);

    o = e.convert(GA, 7);
    EXPECT_EQ(o.ret, 0u);
    EXPECT_EQ(o.out, KR_DESIGNATION + KR_SO + KR_GA);
}

TEST(EngineLoop, NullStateIsEbadf)
{
    char in[4] = {'a'};
    char *in_pos = in;
    size_t in_left = sizeof in;
    char out[4];
    char *out_pos = out;
    size_t out_left = sizeof out;
    errno = 0;
    // The positions must stay as they were, so that a caller sees nothing as consumed or written.
    EXPECT_EQ(Module::get().convert(nullptr, &in_pos, &in_left, &out_pos, &out_left), CALL_FAILED);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(in_pos, in);
    EXPECT_EQ(out_pos, out);
    errno = 0;
    // The state is checked before the buffer pointers, so a call with nothing but nulls gives the
    // same error.
    EXPECT_EQ(Module::get().convert(nullptr, nullptr, nullptr, nullptr, nullptr), CALL_FAILED);
    EXPECT_EQ(errno, EBADF);
}

TEST(EngineLoop, EmptyInputReturnsZeroAndClearsTheCallState)
{
    Engine e(ucs4le_encoding(), iso2022kr_encoding());
    // Leaves both kinds of residue for the next call to clear: the error from the surrogate, and a
    // count of 4 from the character before it.
    ASSERT_EQ(e.convert(ucs4("é") + ucs4le({0xD800})).err, EILSEQ);
    ASSERT_EQ(e.st->non_id_len, 4u);
    // A value the engine has no cause to set, so finding 0 afterwards proves that the call itself
    // cleared errno.
    errno = EDOM;
    char dummy = 0;
    // The pointer must not be null, because a null input position asks for a flush instead of an
    // empty conversion.
    char *in_pos = &dummy;
    size_t in_left = 0;
    char out[1];
    char *out_pos = out;
    size_t out_left = sizeof out;
    EXPECT_EQ(Module::get().convert(e.st, &in_pos, &in_left, &out_pos, &out_left), 0u);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(e.st->_errno, 0);
    EXPECT_EQ(e.st->non_id_len, 0u);
    EXPECT_EQ(out_pos, out);
}

// A count of 0 ends the call before the output is looked at: no output
// buffer is needed.
TEST(EngineLoop, EmptyInputWithoutOutputBufferReturnsZero)
{
    Engine e(ucs4le_encoding(), iso2022kr_encoding());
    char dummy = 0;
    char *in_pos = &dummy;
    size_t in_left = 0;
    size_t out_left = 8;
    errno = EDOM;
    EXPECT_EQ(Module::get().convert(e.st, &in_pos, &in_left, nullptr, &out_left), 0u);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(in_pos, &dummy);
    EXPECT_EQ(out_left, 8u);
}

// ---- open and close ---------------------------------------------------------

TEST(EngineOpen, AllocatesBothUdataAndFindsNoTransliterationModule)
{
    // The counters are shared by the whole test program, so they are zeroed before use.
    probe::calls = {};
    for (const encoding_desc *to : {iso2022kr_encoding(), &probe::desc}) {
        // Zeroed for each target, since opening asserts that both udata pointers are still null.
        conv_state st{};
        st.from_enc = ucs4le_encoding();
        st.to_enc = to;
        EXPECT_EQ(Module::get().generic_open(&st), 1);
        EXPECT_NE(st.from_enc_udata, nullptr);
        EXPECT_NE(st.to_enc_udata, nullptr);
        // A missing transliteration module does not make the open fail; both fields just stay
        // null.
        EXPECT_EQ(st.translit_handle, nullptr);
        EXPECT_EQ(st.translit_fn, nullptr);
        Module::get().generic_close(&st);
        EXPECT_EQ(st.from_enc_udata, nullptr);
        EXPECT_EQ(st.to_enc_udata, nullptr);
    }
    // The probe is one of the two targets, so its init_udata ran once.
    EXPECT_EQ(probe::calls.init, 1);
}

// Counted in a global because init_udata is a plain function pointer with no place for test data.
int init_calls_that_fail = 0;

int fail_init_udata(void **)
{
    ++init_calls_that_fail;
    errno = ENOMEM;
    return -1;
}

TEST(EngineOpen, FailedSourceUdataSkipsTheTargetAndClosesCleanly)
{
    // A copy, so that the replaced function does not reach the shared descriptor that other tests
    // use.
    encoding_desc source = *ucs4le_encoding();
    source.init_udata = fail_init_udata;
    probe::calls = {};
    init_calls_that_fail = 0;

    auto *st = static_cast<conv_state *>(calloc(1, sizeof(conv_state)));
    st->from_enc = &source;
    st->to_enc = &probe::desc;
    errno = 0;
    EXPECT_EQ(Module::get().generic_open(st), 0);
    // The value set by the failing init_udata must get through to the caller unchanged.
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(init_calls_that_fail, 1);
    EXPECT_EQ(probe::calls.init, 0) << "the target's init_udata must not run";
    EXPECT_EQ(st->from_enc_udata, nullptr);
    EXPECT_EQ(st->to_enc_udata, nullptr);
    EXPECT_EQ(st->translit_handle, nullptr);

    // Closing must also work after a failed open, when neither side has udata to release.
    Module::get().generic_close(st);
    EXPECT_EQ(st->from_enc_udata, nullptr);
    EXPECT_EQ(st->to_enc_udata, nullptr);
    free(st);
}

// A regular expression that matches `text` literally.
std::string literally(const std::string &text)
{
    // The assertion texts contain "|", "?", "(" and ".", which a regular expression would
    // otherwise treat as operators.
    std::string re;
    for (char c : text) {
        if (strchr("\\^$.|?*+()[]{}", c))
            re += '\\';
        re += c;
    }
    return re;
}

// Builds the message in the form that glibc's assert prints. The expression has to match the
// engine's source text to the character, spacing included, so rewording an assertion there means
// changing it here.
std::string assertion_failure(const std::string &expr)
{
    return literally("_generic_iconv_open: Assertion `" + expr + "' failed");
}

TEST(EngineOpenDeathTest, BrokenPreconditionsStopTheProcess)
{
    const std::string udata_text = "st != NULL && st->from_enc_udata == NULL && st->to_enc_udata == NULL";
    // Static, so that the lambdas can take its address without a capture; one with a capture would
    // not convert to the function pointer in the table.
    static int some_block;
    const struct {
        const char *what;
        void (*spoil)(conv_state *);
        std::string expr;
    } cases[] = {
        {"source udata set", [](conv_state *st) { st->from_enc_udata = &some_block; }, udata_text},
        {"target udata set", [](conv_state *st) { st->to_enc_udata = &some_block; }, udata_text},
        {"both wide", [](conv_state *st) { st->from_wchar = st->to_wchar = 1; }, "!st->from_wchar || !st->to_wchar"},
        {"wide source without read_wchar", [](conv_state *st) { st->from_wchar = 1; },
         "st->from_wchar? (NULL != st->from_enc->read_wchar): 1"},
        {"wide target without output_wchar", [](conv_state *st) { st->to_wchar = 1; },
         "st->to_wchar? (NULL != st->to_enc->output_wchar): 1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Valid apart from what spoil changes, so that each case trips just the assertion it
        // names.
        conv_state st{};
        st.from_enc = ucs4le_encoding();
        st.to_enc = iso2022kr_encoding();
        c.spoil(&st);
        // A death test runs its statement in a child process, so the loop goes on after each
        // abort.
        EXPECT_DEATH(Module::get().generic_open(&st), assertion_failure(c.expr));
    }
    // The null check shares its assertion with the udata checks, hence the same expected text.
    EXPECT_DEATH(Module::get().generic_open(nullptr), assertion_failure(udata_text));
}

// A target that has every character but "@", each as two incs.
int two_incs_each(uint32_t *incs, const uint32_t *ucs4, uint64_t)
{
    if (ucs4[0] == '@')
        return 0;
    incs[0] = incs[1] = ucs4[0];
    // The length is in bytes, two incs of 4; the 0 above says that the character has no mapping.
    return 8;
}

// Since "@" has no mapping, the engine writes a hex string, for which it needs each character of
// that string as a single inc of 4 bytes. This target returns 8, so the assertion stops the
// process.
TEST(EngineLoopDeathTest, HexStringOnATargetWithoutSingleIncsStops)
{
    encoding_desc wide = probe::desc;
    wide.ucs4_to_inc = two_incs_each;
    EXPECT_DEATH(
        {
            Engine e(ucs4le_encoding(), &wide, CONV_NON_ID_HEX);
            e.convert(ucs4("@"));
        },
        literally("replace_with_hex_string: Assertion `len == sizeof(unsigned)' failed"));
}

// ---- flush and reset --------------------------------------------------------

TEST(EngineFlush, WritesSiAndStartsTheNextTextWithTheDesignation)
{
    Engine e(ucs4le_encoding(), iso2022kr_encoding());
    // The designation appears just before the first Korean character, not at the start of the
    // text, so the "A" comes out bare.
    Outcome o = e.convert(ucs4le({0x41, 0xAC00}));
    EXPECT_EQ(o.ret, 0u);
    EXPECT_EQ(o.out, "A" + KR_DESIGNATION + KR_SO + KR_GA);

    o = e.flush(1);
    EXPECT_EQ(o.ret, 0u);
    EXPECT_EQ(o.out, KR_SI);
    EXPECT_EQ(o.st_errno, 0);

    // The flush put the target back in its initial state, so the designation is due again and not
    // just SO.
    o = e.convert(GA);
    EXPECT_EQ(o.out, KR_DESIGNATION + KR_SO + KR_GA);

    // A null input pointer behind a valid inbuf flushes as well.
    GuardedBuffer dst(1);
    char *in_pos = nullptr;
    size_t in_left = 0;
    char *out_pos = dst.data();
    size_t out_left = 1;
    // The second Korean character put SO in effect again, so this flush owes one byte, which is
    // all the room it gets.
    EXPECT_EQ(Module::get().convert(e.st, &in_pos, &in_left, &out_pos, &out_left), 0u);
    EXPECT_EQ(std::string(dst.data(), out_pos), KR_SI);
}

TEST(EngineFlush, AfterAsciiWritesNothing)
{
    Engine e(ucs4le_encoding(), iso2022kr_encoding());
    EXPECT_EQ(e.convert(ucs4("plain ASCII\n")).out, "plain ASCII\n");
    const Outcome o = e.flush();
    EXPECT_EQ(o.ret, 0u);
    EXPECT_EQ(o.out, "");
}

// The failed flush must leave SO in effect in the state; otherwise the second flush would find
// nothing to undo and the text would end without SI.
TEST(EngineFlush, WithoutRoomFailsAndCanBeRepeated)
{
    Engine e(ucs4le_encoding(), iso2022kr_encoding());
    e.convert(GA);
    Outcome o = e.flush(0);
    EXPECT_EQ(o.ret, CALL_FAILED);
    EXPECT_EQ(o.err, E2BIG);
    EXPECT_EQ(o.st_errno, E2BIG);
    EXPECT_EQ(o.out, "");

    o = e.flush(1);
    EXPECT_EQ(o.ret, 0u);
    EXPECT_EQ(o.out, KR_SI);
}

// A flush that fails for room leaves the state as it was, the reader's
// included: here SI was read with the "N" that the engine holds as the start
// of a hex string, so the text goes on in ASCII.
TEST(EngineFlush, WithoutRoomLeavesTheReadersState)
{
    // The direction is reversed here: ISO-2022-KR is read, so the shift state in question belongs
    // to the source.
    Engine e(iso2022kr_encoding(), ucs4le_encoding(), CONV_NON_ID_UNHEX);
    const std::string ga = KR_DESIGNATION + KR_SO + KR_GA;
    Outcome o = e.convert(ga + KR_SI + "N");
    // The length is given because the string holds zero bytes. The "N" is missing since it may
    // begin a hex string and is held back.
    EXPECT_EQ(o.out, std::string("\x00\xac\x00\x00", 4));
    o = e.flush(0);
    EXPECT_EQ(o.ret, CALL_FAILED);
    EXPECT_EQ(o.err, E2BIG);
    // In ASCII these are two letters. With SO still in effect the same two bytes would be read as
    // one Korean character.
    o = e.convert("IL");
    EXPECT_EQ(o.ret, 0u);
    const Outcome end = e.flush();
    EXPECT_EQ(end.ret, 0u);
    // The outputs of both calls are joined, so the test does not depend on which of them writes
    // the held "N". Three characters make 12 bytes.
    EXPECT_EQ(o.out + end.out, std::string("N\0\0\0I\0\0\0L\0\0\0", 12));
}

// The failed call had already written Korean, so SO is in effect and the flush still owes SI. It
// also clears the error that the call left in the state.
TEST(EngineFlush, AfterAnIllegalValueStillWritesSi)
{
    Engine e(ucs4le_encoding(), iso2022kr_encoding());
    Outcome o = e.convert(GA + ucs4le({0xD800}));
    ASSERT_EQ(o.err, EILSEQ);
    EXPECT_EQ(o.out, KR_DESIGNATION + KR_SO + KR_GA);

    o = e.flush();
    EXPECT_EQ(o.ret, 0u);
    EXPECT_EQ(o.out, KR_SI);
    EXPECT_EQ(o.st_errno, 0);
}

// Unlike an empty conversion, which sets the count to 0, a flush leaves it for the caller to read
// after the text is finished.
TEST(EngineFlush, KeepsTheCountOfTheLastCall)
{
    Engine e(ucs4le_encoding(), iso2022kr_encoding());
    EXPECT_EQ(e.convert(ucs4("é")).ret, 4u);
    e.flush();
    EXPECT_EQ(e.st->non_id_len, 4u);
}

TEST(EngineReset, WithoutOutputBufferWritesNothingAndForgetsTheDesignation)
{
    Engine e(ucs4le_encoding(), iso2022kr_encoding());
    e.convert(GA);
    Outcome o = e.reset();
    EXPECT_EQ(o.ret, 0u);
    EXPECT_EQ(o.st_errno, 0);

    // The Korean character had SO in effect, so an empty flush shows that the reset cleared the
    // shift and not just the designation.
    EXPECT_EQ(e.flush().out, "") << "the reset left SO behind";
    o = e.convert(GA);
    EXPECT_EQ(o.out, KR_DESIGNATION + KR_SO + KR_GA);
}

// A flush, or a reset without output, returns both encodings to their
// initial state whatever else the state holds: the next stream designates
// again.
TEST(EngineFlush, TheNextStreamStartsInTheInitialState)
{
    const std::string designated_ga = KR_DESIGNATION + KR_SO + KR_GA;
    const struct {
        const char *what;
        int via_iconvstr;
        bool with_output; // a flush; else a reset without output
        // The flush rows hold SI between the two Korean texts. The reset rows lack it, because a
        // reset changes the state without writing.
        std::string out;  // of GA, the flush or reset, GA and a flush
    } cases[] = {
        {"flush", 0, true, designated_ga + KR_SI + designated_ga + KR_SI},
        {"flush, one-shot mark set", 1, true, designated_ga + KR_SI + designated_ga + KR_SI},
        {"reset", 0, false, designated_ga + designated_ga + KR_SI},
        {"reset, one-shot mark set", 1, false, designated_ga + designated_ga + KR_SI},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Engine e(ucs4le_encoding(), iso2022kr_encoding());
        // The mark changes how NUL and a cut tail are handled, and must have no influence on
        // returning to the initial state.
        e.st->via_iconvstr = c.via_iconvstr;
        std::string out = e.convert(GA).out;
        const Outcome end = c.with_output ? e.flush() : e.reset();
        EXPECT_EQ(end.ret, 0u);
        out += end.out + e.convert(GA).out;
        const Outcome last = e.flush();
        EXPECT_EQ(last.ret, 0u);
        out += last.out;
        // Compared as hex because the output holds escape and shift characters, which would be
        // unreadable in a failure message.
        EXPECT_EQ(hex_bytes(out), hex_bytes(c.out));
    }
}

} // namespace
