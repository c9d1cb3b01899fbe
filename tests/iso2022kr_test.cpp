// SPDX-License-Identifier: MIT
// The ISO-2022-KR encoding: its reader and writer called through the
// exported descriptor, the writer behind the engine (UCS-4LE -> ISO-2022-KR),
// the reader behind the engine (ISO-2022-KR -> UCS-4LE), and interplay with
// the C library's iconv and with ICU on random and real Korean text.
#include <errno.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "call_result.h"
#include "descriptor.h"
#include "guarded_buffer.h"
#include "icu_oracle.h"
#include "module.h"
#include "oracles.h"

using namespace std::string_view_literals;

namespace {

// ---- Helpers ---------------------------------------------------------------

using u32string = std::vector<uint32_t>;

// Reads the bytes in groups of four, lowest byte first, and ignores a tail of one to three bytes.
// 00 AC 00 00 becomes the single value 0xAC00.
u32string from_ucs4le(const std::string &bytes)
{
    u32string cps;
    // Adding 4 to i, rather than taking 4 from size(), keeps the unsigned comparison right for
    // strings shorter than four bytes.
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        uint32_t c = 0;
        // The top byte goes in first and each round shifts it up by eight bits, so 00 AC 00 00
        // runs through 0, 0, 0xAC and 0xAC00. The cast stops bytes from 0x80 up from being
        // sign-extended.
        for (int k = 3; k >= 0; --k)
            c = c << 8 | static_cast<unsigned char>(bytes[i + k]);
        cps.push_back(c);
    }
    return cps;
}

// Here u32string is the vector alias declared above, so the view's characters are copied one by
// one into uint32_t elements, embedded NULs included.
u32string from_u32(std::u32string_view text) { return u32string(text.begin(), text.end()); }

// Everything the module writes for `in`: one call and a flush.
std::string convert_all(Module &m, const std::string &in, int flags = 0)
{
    Descriptor s(m, static_cast<uint32_t>(flags));
    // With no flags the largest growth is one ASCII byte read into four UCS-4 bytes, so eight
    // times the input leaves ample room. The fixed 64 bytes cover empty and very short input,
    // where a designation outweighs the text.
    const CallResult r = s.convert(in, in.size() * 8 + 64);
    EXPECT_NE(r.ret, CALL_FAILED) << "errno " << r.err;
    return r.out + s.flush(16).out;
}

// Feeds `in` in the pieces that `cuts` mark, carrying an incomplete
// character at the end of a piece into the next, with `room` bytes of fresh
// output space per call, then flushes with the same room.
std::string convert_streamed(Module &m, const std::string &in, const std::vector<size_t> &cuts, size_t room)
{
    // One descriptor serves all the pieces, because the shift state and the designation must carry
    // over from one call to the next. A new one per piece would write the designation again.
    Descriptor s(m);
    std::string out, pending;
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    // The end of the input acts as the last cut. The cuts must be in ascending order and not
    // beyond in.size(), since to - from is unsigned; a cut at 0 or at in.size() just makes an
    // empty piece.
    ends.push_back(in.size());
    for (size_t to : ends) {
        pending += in.substr(from, to - from);
        from = to;
        for (;;) {
            const CallResult r = s.convert(pending, room);
            out += r.out;
            // Only the bytes the call used up leave pending. What remains, a character cut in two
            // or one that found no room, is offered again from its first byte.
            const size_t consumed = pending.size() - r.in_left;
            pending.erase(0, consumed);
            // EINVAL means that the piece ends inside a character, so the rest has to come with
            // the next piece. Success ends the loop as well.
            if (r.ret != CALL_FAILED || r.err == EINVAL)
                break;
            // E2BIG is retried with fresh room as long as the call made progress, otherwise the
            // loop would never end. Either sign of progress counts, since the reader can use up
            // shift bytes without writing anything. With room 7, "A" and U+AC00 take two calls:
            // the first writes 41, the second the seven bytes of the Hangul.
            if (r.err != E2BIG || (consumed == 0 && r.out.empty())) {
                ADD_FAILURE() << "errno " << r.err << " with room " << room;
                return out;
            }
        }
    }
    // After the last piece nothing may be left over; an incomplete character at the end of the
    // whole input shows up here.
    EXPECT_TRUE(pending.empty());
    const CallResult f = s.flush(room);
    EXPECT_EQ(f.ret, 0u);
    return out + f.out;
}

// The udata's state word: _gstate, _recover_gstate and _shift (4 bits
// each) and _designated (8 bits), from the least significant bit.
enum : unsigned { G0 = 0, ESC_SEEN = 1, G2 = 2, G2_LEAD = 3 };

struct StateWord {
    unsigned gstate, recover, shift, designated;
};

// Copies the word out with memcpy, so the block's type and alignment do not matter, and then
// splits it by shifts. A word of 0x122 gives gstate 2, recover 2, shift 1 and designated 0.
StateWord state_of(const void *udata)
{
    uint32_t w;
    std::memcpy(&w, udata, sizeof w);
    return {w & 0xF, (w >> 4) & 0xF, (w >> 8) & 0xF, (w >> 12) & 0xFF};
}

// The inverse of state_of. The values are not masked, so one too wide for its field would spill
// into the next. Bits 20 and up are written as zero.
void set_state(void *udata, StateWord s)
{
    const uint32_t w = s.gstate | s.recover << 4 | s.shift << 8 | s.designated << 12;
    std::memcpy(udata, &w, sizeof w);
}

// A conv_state laid out by hand on iso2022kr_desc, as source and target.
class DescState {
public:
    DescState() : desc(*Module::get().iso2022kr)
    {
        // calloc gives the state a zero _errno, zero flags and an empty raw-byte record, which the
        // tests below take as their starting point.
        st = static_cast<conv_state *>(std::calloc(1, sizeof(conv_state)));
        st->from_enc = &desc;
        st->to_enc = &desc;
        // Source and target get separate blocks, so a test can set the reader's state through
        // from_enc_udata and the writer's through to_enc_udata without either disturbing the
        // other.
        EXPECT_EQ(desc.init_udata(&st->from_enc_udata), 1);
        EXPECT_EQ(desc.init_udata(&st->to_enc_udata), 1);
    }
    // The destructor frees three blocks, so a copy would free them twice.
    DescState(const DescState &) = delete;
    DescState &operator=(const DescState &) = delete;
    ~DescState()
    {
        // The udata pointers live inside st, so both blocks must be freed before st itself.
        std::free(st->from_enc_udata);
        std::free(st->to_enc_udata);
        std::free(st);
    }

    struct Read {
        int result;
        // Copied from st->_errno after the call and not cleared there. A test that reads again
        // must first set _errno to 0, because the reader asserts that no error is pending.
        int err;
        uint32_t inc;
    };

    // One read_char call on `bytes`, placed right in front of a guard page.
    Read read(const std::string &bytes)
    {
        GuardedBuffer in(bytes);
        // A marker that is no expected result: if it is still there after the call, the reader did
        // not store a character.
        uint32_t inc = 0xDEADBEEF;
        const int result = desc.read_char(st, in.bytes(), bytes.size(), &inc);
        return {result, st->_errno, inc};
    }

    // Built from pointer and length, so zero bytes in the record are kept.
    std::string record() const { return std::string(reinterpret_cast<const char *>(st->raw_bytes), st->raw_bytes_len); }

    const encoding_desc &desc;
    conv_state *st;
};

constexpr StateWord FRESH = {G0, G0, 0, 0};
// SO is in effect although designated is 0: the reader's rows accept SO without a designation
// before it.
constexpr StateWord SHIFTED_OUT = {G2, G2, 1, 0};

// ---- The reader, called through the descriptor -------------------------------

struct ReadCase {
    StateWord start;
    const char *input;
    // Counted from the start of the input, with any designation or shift bytes before the
    // character or error included: "0E 30 21" gives 3 and "0E 20" gives 2. For incomplete input it
    // is 0.
    int result;
    int err;
    uint32_t inc; // when err is 0
    // The state can move on even when the result is 0. "0E 30" reports EINVAL and 0 bytes used,
    // yet leaves G2 in force. The caller offers 0E again later, which does no harm, as the row
    // that reads "0E 30 21" while already shifted out shows.
    unsigned gstate_after;
    unsigned shift_after;
};

void PrintTo(const ReadCase &c, std::ostream *os)
{
    *os << (c.start.gstate == G2 ? "G2" : "G0") << " [" << c.input << "]";
}

class ReaderTable : public testing::TestWithParam<ReadCase> {};

TEST_P(ReaderTable, ReadsOneCharacter)
{
    const ReadCase &c = GetParam();
    DescState d;
    set_state(d.st->from_enc_udata, c.start);
    // With no hex flag the raw-byte record is never touched.
    std::memcpy(d.st->raw_bytes, "\x01\x02\x03", 3);
    d.st->raw_bytes_len = 3;

    const DescState::Read r = d.read(from_hex(c.input));
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.err, c.err);
    // inc is compared only on success. A read that uses up nothing but designations and shifts
    // also counts as success and must yield NO_CHAR.
    if (c.err == 0)
        EXPECT_EQ(r.inc, c.inc) << std::hex << r.inc;
    else
        EXPECT_EQ(r.inc, 0xDEADBEEFu) << "inc written on error";
    const StateWord after = state_of(d.st->from_enc_udata);
    EXPECT_EQ(after.gstate, c.gstate_after);
    // Both group fields are checked against the same column, on errors too. A read that breaks off
    // after ESC or after a lead byte must therefore go back to G0 or G2 and may not leave ESC_SEEN
    // or G2_LEAD behind.
    EXPECT_EQ(after.recover, c.gstate_after);
    EXPECT_EQ(after.shift, c.shift_after);
    EXPECT_EQ(d.record(), std::string("\x01\x02\x03"));
}

// In "1B 24 29 43 0E 30 21" the designation takes four bytes, SO one and the pair two, so the
// result is 7 and inc is 0x3021. A wrong escape sequence costs only ESC and the byte after it,
// however far it matched: "1B 24 29 44" gives 2, and 29 is read anew as ASCII.
INSTANTIATE_TEST_SUITE_P(
    Iso2022kr, ReaderTable,
    testing::Values(
        // ASCII
        ReadCase{FRESH, "41", 1, 0, 0x41, G0, 0}, ReadCase{FRESH, "41 42", 1, 0, 0x41, G0, 0},
        ReadCase{FRESH, "00", 1, 0, 0x00, G0, 0}, ReadCase{FRESH, "7F", 1, 0, 0x7F, G0, 0},
        ReadCase{FRESH, "0A 41", 1, 0, 0x0A, G0, 0}, ReadCase{FRESH, "80", 1, EILSEQ, 0, G0, 0},
        ReadCase{FRESH, "FF 41", 1, EILSEQ, 0, G0, 0}, ReadCase{FRESH, "0F 41", 2, 0, 0x41, G0, 0},
        ReadCase{FRESH, "41 1B 24 29 43", 1, 0, 0x41, G0, 0},
        // Designation and shift
        ReadCase{FRESH, "1B 24 29 43 0E 30 21", 7, 0, 0x3021, G2, 1}, ReadCase{FRESH, "0E 30 21", 3, 0, 0x3021, G2, 1},
        ReadCase{FRESH, "0E 30 21 0F 41", 3, 0, 0x3021, G2, 1}, ReadCase{FRESH, "0E 7E 7E", 3, 0, 0x7E7E, G2, 1},
        ReadCase{FRESH, "1B 24 29 43 0E", 5, 0, NO_CHAR, G2, 1}, ReadCase{FRESH, "1B 24 29 43", 4, 0, NO_CHAR, G0, 0},
        ReadCase{FRESH, "1B 24 29 43 1B 24 29 43 41", 9, 0, 0x41, G0, 0},
        ReadCase{FRESH, "0E 0F", 2, 0, NO_CHAR, G0, 0}, ReadCase{FRESH, "0E 0F 41", 3, 0, 0x41, G0, 0},
        // Incomplete designation or character
        ReadCase{FRESH, "1B", 0, EINVAL, 0, G0, 0}, ReadCase{FRESH, "1B 24", 0, EINVAL, 0, G0, 0},
        ReadCase{FRESH, "1B 24 29", 0, EINVAL, 0, G0, 0}, ReadCase{FRESH, "0E 30", 0, EINVAL, 0, G2, 1},
        // Other escape sequences: ESC and the byte after it are illegal
        ReadCase{FRESH, "1B 28 42", 2, EILSEQ, 0, G0, 0}, ReadCase{FRESH, "1B 28", 2, EILSEQ, 0, G0, 0},
        ReadCase{FRESH, "1B 24 28", 2, EILSEQ, 0, G0, 0}, ReadCase{FRESH, "1B 24 29 44", 2, EILSEQ, 0, G0, 0},
        ReadCase{FRESH, "1B 1B 24 29 43", 2, EILSEQ, 0, G0, 0},
        // While SO is in effect
        ReadCase{SHIFTED_OUT, "30 21", 2, 0, 0x3021, G2, 1}, ReadCase{SHIFTED_OUT, "21 21 30 21", 2, 0, 0x2121, G2, 1},
        ReadCase{SHIFTED_OUT, "30", 0, EINVAL, 0, G2, 1}, ReadCase{SHIFTED_OUT, "30 0F", 2, EILSEQ, 0, G2, 1},
        ReadCase{SHIFTED_OUT, "30 0E", 2, EILSEQ, 0, G2, 1}, ReadCase{SHIFTED_OUT, "30 1B", 2, EILSEQ, 0, G2, 1},
        ReadCase{SHIFTED_OUT, "30 20", 2, EILSEQ, 0, G2, 1}, ReadCase{SHIFTED_OUT, "30 B0", 2, EILSEQ, 0, G2, 1},
        ReadCase{SHIFTED_OUT, "20", 1, EILSEQ, 0, G2, 1}, ReadCase{SHIFTED_OUT, "0A", 1, EILSEQ, 0, G2, 1},
        ReadCase{SHIFTED_OUT, "00", 1, EILSEQ, 0, G2, 1}, ReadCase{SHIFTED_OUT, "7F", 1, EILSEQ, 0, G2, 1},
        ReadCase{SHIFTED_OUT, "B0 A1", 1, EILSEQ, 0, G2, 1}, ReadCase{FRESH, "0E 20", 2, EILSEQ, 0, G2, 1},
        ReadCase{SHIFTED_OUT, "0F", 1, 0, NO_CHAR, G0, 0}, ReadCase{SHIFTED_OUT, "0F 41", 2, 0, 0x41, G0, 0},
        ReadCase{SHIFTED_OUT, "0E 30 21", 3, 0, 0x3021, G2, 1},
        // A designation while SO is in effect returns to G0, SO stays noted
        ReadCase{SHIFTED_OUT, "1B 24 29 43", 4, 0, NO_CHAR, G0, 1},
        ReadCase{SHIFTED_OUT, "1B 24 29 43 41", 5, 0, 0x41, G0, 1},
        ReadCase{SHIFTED_OUT, "1B 24 29 43 0E 30 21", 7, 0, 0x3021, G2, 1},
        ReadCase{SHIFTED_OUT, "1B 28 42", 2, EILSEQ, 0, G2, 1}, ReadCase{SHIFTED_OUT, "1B", 0, EINVAL, 0, G2, 1}));

TEST(Iso2022krReader, ReadsOnAfterAnError)
{
    DescState d;
    // ESC ( B: ESC and "(" are illegal, "B" is then read as ASCII.
    const std::string in = from_hex("1B 28 42");
    DescState::Read r = d.read(in);
    ASSERT_EQ(r.result, 2);
    ASSERT_EQ(r.err, EILSEQ);
    // The reader asserts that _errno is 0 on entry, so the error has to be cleared before the next
    // call. The result of 2 tells where to resume.
    d.st->_errno = 0;
    r = d.read(in.substr(2));
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.inc, 0x42u);
}

// ---- The raw-byte record -------------------------------------------------------

struct RecordStep {
    const char *input;
    int result;
    int err;
    // The expected contents of raw_bytes right after the step, before the test empties them; bytes
    // from earlier steps that gave no character are included.
    const char *record;
};

struct RecordCase {
    // Also becomes the test's name through the generator below, so it must be unique and made of
    // letters, digits and underscores.
    const char *name;
    uint32_t flags;
    StateWord start;
    // The steps run in order on one DescState, so each starts from the state and the record that
    // the one before it left.
    std::vector<RecordStep> steps;
};

void PrintTo(const RecordCase &c, std::ostream *os) { *os << c.name; }

class RawRecord : public testing::TestWithParam<RecordCase> {};

// Each step is one read; in between, the test does what the engine does:
// it empties the record after a character or a handled error, and keeps it
// after a read that yielded no character.
TEST_P(RawRecord, KeepsTheBytesOfEachCharacter)
{
    const RecordCase &c = GetParam();
    DescState d;
    d.st->conv_flags = c.flags;
    set_state(d.st->from_enc_udata, c.start);
    for (const RecordStep &step : c.steps) {
        SCOPED_TRACE(step.input);
        const DescState::Read r = d.read(from_hex(step.input));
        EXPECT_EQ(r.result, step.result);
        EXPECT_EQ(r.err, step.err);
        EXPECT_EQ(hex_bytes(d.record()), hex_bytes(from_hex(step.record)));
        // Incomplete input clears the error but keeps the record. In IncompleteLeavesTheRecord,
        // "30" after "0E" adds nothing; the later "30 21" then completes the record to 0E 30 21.
        if (r.err == EINVAL) {
            d.st->_errno = 0;
        } else if (r.err != 0 || r.inc != NO_CHAR) {
            d.st->_errno = 0;
            // Without this the next character's bytes would be appended to those of the one just
            // finished. A NO_CHAR read skips both branches, so its designation and shift bytes
            // stay for the character that follows.
            d.st->raw_bytes_len = 0;
        }
    }
}

// ShiftByteBroughtUpToDate shows that a later shift byte replaces the earlier one: after the
// designation, 0E and then 0F leave 1B 24 29 43 0F, not both shifts. Repeated shifts before a
// character thus do not lengthen the record there.
INSTANTIATE_TEST_SUITE_P(
    Iso2022kr, RawRecord,
    testing::Values(
        RecordCase{"IllegalPairAfterDesignationAndSO",
                   CONV_ILLEGAL_HEX,
                   FRESH,
                   {{"1B 24 29 43 0E 30 0F", 7, EILSEQ, "1B 24 29 43 0E 30 0F"}}},
        RecordCase{"DesignationAndSOCarriedIntoTheNextCall",
                   CONV_NON_ID_HEX,
                   FRESH,
                   {{"1B 24 29 43 0E", 5, 0, "1B 24 29 43 0E"},
                    {"30 21", 2, 0, "1B 24 29 43 0E 30 21"},
                    {"30 22", 2, 0, "30 22"}}},
        RecordCase{"SICarriedIntoTheNextCall",
                   CONV_NON_ID_HEX,
                   SHIFTED_OUT,
                   {{"0F", 1, 0, "0F"}, {"41", 1, 0, "0F 41"}, {"42", 1, 0, "42"}}},
        RecordCase{"ShiftByteBroughtUpToDate",
                   CONV_ILLEGAL_HEX | CONV_NON_ID_HEX,
                   FRESH,
                   {{"1B 24 29 43", 4, 0, "1B 24 29 43"},
                    {"0E", 1, 0, "1B 24 29 43 0E"},
                    {"0F", 1, 0, "1B 24 29 43 0F"},
                    {"0E 30 21", 3, 0, "1B 24 29 43 0E 30 21"}}},
        RecordCase{"AsciiCharacters",
                   CONV_ILLEGAL_HEX,
                   FRESH,
                   {{"41 42", 1, 0, "41"}, {"42", 1, 0, "42"}, {"0F 43", 2, 0, "0F 43"}}},
        RecordCase{"IllegalBytes",
                   CONV_ILLEGAL_HEX,
                   FRESH,
                   {{"80", 1, EILSEQ, "80"},
                    {"1B 28 42", 2, EILSEQ, "1B 28"},
                    {"42", 1, 0, "42"},
                    {"0E 20", 2, EILSEQ, "0E 20"}}},
        RecordCase{
            "IncompleteLeavesTheRecord",
            CONV_NON_ID_HEX,
            FRESH,
            {{"0E", 1, 0, "0E"}, {"30", 0, EINVAL, "0E"}, {"1B 24", 0, EINVAL, "0E"}, {"30 21", 2, 0, "0E 30 21"}}}),
    [](const testing::TestParamInfo<RecordCase> &info) { return std::string(info.param.name); });

// ---- Udata ---------------------------------------------------------------------

TEST(Iso2022krUdata, InitResetsTheBlockAndKeepsTheSavedCopy)
{
    DescState d;
    void *block = d.st->from_enc_udata;
    // SO alone moves the state to G2 with shift 1, which gives save_udata something that differs
    // from a freshly initialised block.
    ASSERT_EQ(d.read(from_hex("0E")).inc, NO_CHAR);
    d.desc.save_udata(block);
    EXPECT_EQ(d.desc.init_udata(&d.st->from_enc_udata), 1);
    // A second init_udata on a non-null pointer must reuse the block. The saved copy lives with
    // it, so restore_udata can bring G2 back after the reset.
    EXPECT_EQ(d.st->from_enc_udata, block);
    const StateWord cleared = state_of(block);
    EXPECT_EQ(cleared.gstate, G0);
    EXPECT_EQ(cleared.shift, 0u);
    d.desc.restore_udata(block);
    EXPECT_EQ(state_of(block).gstate, G2);
    EXPECT_EQ(state_of(block).shift, 1u);
}

// ---- The writer, called through the descriptor ---------------------------------

struct WriteCase {
    // Only shift and designated matter for the writer's rows; the test does not compare the two
    // group fields.
    StateWord start;
    uint32_t inc;
    const char *bytes;
    StateWord after;
};

void PrintTo(const WriteCase &c, std::ostream *os)
{
    *os << "shift " << c.start.shift << " designated " << c.start.designated << " inc 0x" << std::hex << c.inc;
}

class WriterTable : public testing::TestWithParam<WriteCase> {};

// With one byte too few nothing is written and the state stays; with the
// exact room the whole sequence is written.
TEST_P(WriterTable, WritesAllOrNothing)
{
    const WriteCase &c = GetParam();
    const std::string expected = from_hex(c.bytes);
    DescState d;
    set_state(d.st->to_enc_udata, c.start);
    {
        // One byte short of the full sequence, so every row needs at least one expected byte. For
        // a one-byte row the buffer has no room at all.
        GuardedBuffer out(expected.size() - 1);
        EXPECT_EQ(d.desc.output_char(d.st, c.inc, out.bytes(), out.size()), 0);
        EXPECT_EQ(d.st->_errno, E2BIG);
        EXPECT_TRUE(out.untouched());
        const StateWord s = state_of(d.st->to_enc_udata);
        // The state must not run ahead of the output. If shift or designated changed on a failed
        // write, the retry would leave out the SO, SI or designation that never reached the
        // buffer.
        EXPECT_EQ(s.shift, c.start.shift);
        EXPECT_EQ(s.designated, c.start.designated);
    }
    // The failed attempt left E2BIG behind. It is cleared so that the check after the second write
    // sees only what that call did.
    d.st->_errno = 0;
    GuardedBuffer out(expected.size());
    EXPECT_EQ(d.desc.output_char(d.st, c.inc, out.bytes(), out.size()), static_cast<int>(expected.size()));
    EXPECT_EQ(d.st->_errno, 0);
    EXPECT_EQ(hex_bytes(out.contents()), hex_bytes(expected));
    const StateWord s = state_of(d.st->to_enc_udata);
    EXPECT_EQ(s.shift, c.after.shift);
    EXPECT_EQ(s.designated, c.after.designated);
}

constexpr StateWord ASCII_NEW = {G0, G0, 0, 0};
constexpr StateWord ASCII_DESIGNATED = {G0, G0, 0, 1};
// Shift 1 means that SO is in effect, and designated 1 that the designation has already been
// written.
constexpr StateWord SO_DESIGNATED = {G0, G0, 1, 1};

// The first KS X 1001 character costs 4 + 1 + 2 = 7 bytes. Going back to ASCII clears shift but
// keeps designated, so the next one costs only three: 0E 30 21. For inc 0x10041 the low 16 bits
// are 0x0041, whose high byte is zero, so a single 41 is written after SI.
INSTANTIATE_TEST_SUITE_P(
    Iso2022kr, WriterTable,
    testing::Values(WriteCase{ASCII_NEW, 0x41, "41", ASCII_NEW}, WriteCase{ASCII_NEW, 0x00, "00", ASCII_NEW},
                    WriteCase{ASCII_NEW, 0x3021, "1B 24 29 43 0E 30 21", SO_DESIGNATED},
                    WriteCase{ASCII_DESIGNATED, 0x3021, "0E 30 21", SO_DESIGNATED},
                    WriteCase{SO_DESIGNATED, 0x332A, "33 2A", SO_DESIGNATED},
                    WriteCase{SO_DESIGNATED, 0x41, "0F 41", ASCII_DESIGNATED},
                    WriteCase{SO_DESIGNATED, 0x0A, "0F 0A", ASCII_DESIGNATED},
                    WriteCase{SO_DESIGNATED, 0x3F, "0F 3F", ASCII_DESIGNATED},
                    // Any single-byte inc is written as it is.
                    WriteCase{SO_DESIGNATED, 0x0E, "0F 0E", ASCII_DESIGNATED},
                    WriteCase{ASCII_DESIGNATED, 0x1B, "1B", ASCII_DESIGNATED},
                    // Bits 31..16 are ignored.
                    WriteCase{SO_DESIGNATED, 0x10041, "0F 41", ASCII_DESIGNATED},
                    WriteCase{ASCII_DESIGNATED, 0xFFFF7E7E, "0E 7E 7E", SO_DESIGNATED}));

struct ResetCase {
    unsigned shift;
    // Put into _errno before the call. With an error pending the reset writes nothing, returns 0
    // and keeps both the error and the shift, as the EILSEQ row shows.
    int pending_errno;
    // Room is needed only while shifted out: shift 1 with room 0 gives E2BIG, shift 0 with room 0
    // succeeds.
    size_t room;
    int result;
    int err;
    const char *bytes;
    unsigned shift_after;
};

void PrintTo(const ResetCase &c, std::ostream *os)
{
    *os << "shift " << c.shift << " errno " << c.pending_errno << " room " << c.room;
}

class ResetTable : public testing::TestWithParam<ResetCase> {};

TEST_P(ResetTable, ReturnsToAscii)
{
    const ResetCase &c = GetParam();
    DescState d;
    set_state(d.st->to_enc_udata, {G0, G0, c.shift, 1});
    d.st->_errno = c.pending_errno;
    GuardedBuffer out(c.room);
    EXPECT_EQ(d.desc.reset_shift_state(d.st, out.bytes(), out.size()), c.result);
    EXPECT_EQ(d.st->_errno, c.err);
    EXPECT_EQ(hex_bytes(out.contents().substr(0, static_cast<size_t>(c.result))), hex_bytes(from_hex(c.bytes)));
    EXPECT_EQ(state_of(d.st->to_enc_udata).shift, c.shift_after);
    // The reset touches only the shift. That a designation is written anew after a flush, as the
    // engine tests below expect, is thus not the work of this call.
    EXPECT_EQ(state_of(d.st->to_enc_udata).designated, 1u);
}

INSTANTIATE_TEST_SUITE_P(Iso2022kr, ResetTable,
                         testing::Values(ResetCase{1, 0, 1, 1, 0, "0F", 0}, ResetCase{1, 0, 4, 1, 0, "0F", 0},
                                         ResetCase{1, 0, 0, 0, E2BIG, "", 1}, ResetCase{0, 0, 1, 0, 0, "", 0},
                                         ResetCase{0, 0, 0, 0, 0, "", 0}, ResetCase{1, EILSEQ, 1, 0, EILSEQ, "", 1}));

// ---- Broken preconditions ------------------------------------------------------

using Iso2022krDeathTest = testing::Test;

TEST_F(Iso2022krDeathTest, ReaderWithAPendingError)
{
    // The statement runs in a child process, whose stderr must match the given pattern, here the
    // text of the reader's assert condition. Both death tests therefore need a module built with
    // assertions enabled, and a change to the condition's wording must be repeated here.
    EXPECT_DEATH(
        {
            DescState d;
            d.st->_errno = EILSEQ;
            d.read("A");
        },
        "st != NULL && inbuf != NULL && inbytesleft != 0 && st->_errno == 0");
}

TEST_F(Iso2022krDeathTest, ResetWithoutUdata)
{
    // The pattern includes the function's name and the quoting that glibc uses in its assertion
    // message, so renaming the function or its ust variable breaks the match.
    EXPECT_DEATH(
        {
            DescState d;
            std::free(d.st->to_enc_udata);
            d.st->to_enc_udata = nullptr;
            unsigned char out[1];
            d.desc.reset_shift_state(d.st, out, 1);
        },
        "reset_iso2022kr_shift_state: Assertion `ust' failed");
}

// ---- The writer behind the engine: UCS-4LE -> ISO-2022-KR ----------------------

struct WriteThroughCase {
    const char *name;
    std::u32string_view text;
    // Each UCS-4 character is four source bytes, so one replaced character counts 4 and the three
    // controls count 12.
    size_t result; // non-identical source bytes
    const char *bytes;
    // What the flush adds: SI if the text ends shifted out, otherwise nothing.
    const char *flushed;
};

void PrintTo(const WriteThroughCase &c, std::ostream *os) { *os << c.name; }

class EngineWriter : public testing::TestWithParam<WriteThroughCase> {};

TEST_P(EngineWriter, ConvertsAndFlushes)
{
    const WriteThroughCase &c = GetParam();
    Descriptor s(Module::get());
    const CallResult r = s.convert(ucs4le(from_u32(c.text)), 256);
    EXPECT_EQ(r.ret, c.result) << "errno " << r.err;
    EXPECT_EQ(hex_bytes(r.out), hex_bytes(from_hex(c.bytes)));
    const CallResult f = s.flush(8);
    EXPECT_EQ(f.ret, 0u);
    EXPECT_EQ(hex_bytes(f.out), hex_bytes(from_hex(c.flushed)));
}

// SO, SI and ESC in the text would be taken as control codes by a reader, so each comes out as 3F.
// The NUL row needs its sv suffix: built from a plain literal, the view would end at the NUL and
// lose the "A".
INSTANTIATE_TEST_SUITE_P(
    Iso2022kr, EngineWriter,
    testing::Values(
        WriteThroughCase{"AsciiOnly", U"Hi!\r\n", 0, "48 69 21 0D 0A", ""},
        WriteThroughCase{"DesignationJustBeforeTheFirstHangul", U"A\uAC00B", 0, "41 1B 24 29 43 0E 30 21 0F 42", ""},
        WriteThroughCase{"FlushWritesSI", U"\uAC00\uB098", 0, "1B 24 29 43 0E 30 21 33 2A", "0F"},
        WriteThroughCase{"SIBeforeLineEnds", U"\uAC00\n\uAC00", 0, "1B 24 29 43 0E 30 21 0F 0A 0E 30 21", "0F"},
        WriteThroughCase{"SIBeforeCRLF", U"\uB098\r\n", 0, "1B 24 29 43 0E 33 2A 0F 0D 0A", ""},
        WriteThroughCase{"DesignationOnceForManyLines", U"\uAC00\n\uB098\n\u4F3D", 0,
                         "1B 24 29 43 0E 30 21 0F 0A 0E 33 2A 0F 0A 0E 4A 21", "0F"},
        WriteThroughCase{"QuestionMarkWhileShiftedOut", U"\uAC00\u00E9", 4, "1B 24 29 43 0E 30 21 0F 3F", ""},
        WriteThroughCase{"ControlsOfTheEncodingHaveNoCounterpart", U"\uAC00\u000E\u000F\u001B", 12,
                         "1B 24 29 43 0E 30 21 0F 3F 3F 3F", ""},
        WriteThroughCase{"NulIsASingleByte", U"\uAC00\0A"sv, 0, "1B 24 29 43 0E 30 21 0F 00 41", ""}),
    [](const testing::TestParamInfo<WriteThroughCase> &info) { return std::string(info.param.name); });

// Follows one "A" and one U+AC00 through the engine: one byte for the letter, seven for the first
// Hangul, and the closing SI only when flushed.
TEST(Iso2022krEngine, RoadOfOneRequest)
{
    Descriptor s(Module::get());
    const CallResult r = s.convert(from_hex("41 00 00 00 00 AC 00 00"), 64);
    EXPECT_EQ(r.ret, 0u);
    EXPECT_EQ(r.in_left, 0u);
    EXPECT_EQ(hex_bytes(r.out), "41 1B 24 29 43 0E 30 21");
    const CallResult f = s.flush(64);
    EXPECT_EQ(f.ret, 0u);
    EXPECT_EQ(hex_bytes(f.out), "0F");
}

TEST(Iso2022krEngine, DesignationAgainAfterEachFlushOrReset)
{
    Descriptor s(Module::get());
    const std::string ga = ucs4le({0xAC00});
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(hex_bytes(s.convert(ga, 16).out), "1B 24 29 43 0E 30 21");
        EXPECT_EQ(hex_bytes(s.flush(16).out), "0F");
    }
    EXPECT_EQ(hex_bytes(s.convert(ga, 16).out), "1B 24 29 43 0E 30 21");
    // The text is still shifted out at this point. The reset returns to the initial state without
    // an output buffer, so no SI appears, and the next Hangul again starts with the full
    // designation.
    EXPECT_EQ(s.reset(), 0u);
    EXPECT_EQ(hex_bytes(s.convert(ga, 16).out), "1B 24 29 43 0E 30 21");
}

// "A" takes one of the seven bytes and leaves six, one too few for the designation, SO and pair.
// What was written stays, and the four bytes of U+AC00 remain in the input. Given six bytes of its
// own the Hangul still writes nothing; with seven it fits.
TEST(Iso2022krEngine, SixBytesAreTooFewForTheFirstHangulSevenFitExactly)
{
    Descriptor s(Module::get());
    const std::string in = ucs4le({0x41, 0xAC00});
    CallResult r = s.convert(in, 7);
    EXPECT_EQ(r.ret, CALL_FAILED);
    EXPECT_EQ(r.err, E2BIG);
    EXPECT_EQ(hex_bytes(r.out), "41");
    EXPECT_EQ(r.in_left, 4u);

    r = s.convert(in.substr(4), 6);
    EXPECT_EQ(r.ret, CALL_FAILED);
    EXPECT_EQ(r.err, E2BIG);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.in_left, 4u);

    r = s.convert(in.substr(4), 7);
    EXPECT_EQ(r.ret, 0u);
    EXPECT_EQ(hex_bytes(r.out), "1B 24 29 43 0E 30 21");
    EXPECT_EQ(r.in_left, 0u);
}

TEST(Iso2022krEngine, TwoBytesOfRoomWhileShiftedOut)
{
    Descriptor s(Module::get());
    // Leaves the descriptor shifted out and designated, so the next Hangul needs only its two
    // bytes.
    ASSERT_EQ(s.convert(ucs4le({0xAC00}), 7).ret, 0u);
    CallResult r = s.convert(ucs4le({0xB098}), 2);
    EXPECT_EQ(r.ret, 0u);
    EXPECT_EQ(hex_bytes(r.out), "33 2A");
    // The letter needs SI as well, two bytes in all. With room for one, not even the SI may be
    // written.
    r = s.convert(ucs4le({0x41}), 1);
    EXPECT_EQ(r.ret, CALL_FAILED);
    EXPECT_EQ(r.err, E2BIG);
    EXPECT_EQ(r.out, "");
    r = s.convert(ucs4le({0x41}), 2);
    EXPECT_EQ(r.ret, 0u);
    EXPECT_EQ(hex_bytes(r.out), "0F 41");
    // The SI before the letter already returned to ASCII, so the flush has nothing to add.
    EXPECT_EQ(s.flush(1).out, "");
}

TEST(Iso2022krEngine, FlushNeedsOneByteWhileShiftedOut)
{
    Descriptor s(Module::get());
    ASSERT_EQ(s.convert(ucs4le({0xAC00}), 7).ret, 0u);
    // The failed flush must keep the shift state, so that the retry with one byte still writes SI.
    // A third flush then finds nothing to do.
    CallResult f = s.flush(0);
    EXPECT_EQ(f.ret, CALL_FAILED);
    EXPECT_EQ(f.err, E2BIG);
    f = s.flush(1);
    EXPECT_EQ(f.ret, 0u);
    EXPECT_EQ(hex_bytes(f.out), "0F");
    EXPECT_EQ(s.flush(1).out, "");
}

// U+D800 is a surrogate and stops the conversion, leaving it and the "A", eight bytes, in the
// input. The flush must still write SI, which requires that the earlier EILSEQ is no longer
// pending: reset_shift_state does nothing while _errno is set.
TEST(Iso2022krEngine, FlushAfterAnIllegalCharacterStillWritesSI)
{
    Descriptor s(Module::get());
    const CallResult r = s.convert(ucs4le({0xAC00, 0xD800, 0x41}), 64);
    EXPECT_EQ(r.ret, CALL_FAILED);
    EXPECT_EQ(r.err, EILSEQ);
    EXPECT_EQ(r.in_left, 8u);
    EXPECT_EQ(hex_bytes(r.out), "1B 24 29 43 0E 30 21");
    const CallResult f = s.flush(8);
    EXPECT_EQ(f.ret, 0u);
    EXPECT_EQ(hex_bytes(f.out), "0F");
}

// ---- The reader behind the engine: ISO-2022-KR -> UCS-4LE ----------------------

struct ReadThroughCase {
    const char *name;
    int flags;
    const char *input;
    size_t result;
    int err;
    // Input bytes used up, not characters read. On an error it shows where the input pointer
    // stopped.
    size_t consumed;
    std::u32string_view text;
};

void PrintTo(const ReadThroughCase &c, std::ostream *os) { *os << c.name; }

class EngineReader : public testing::TestWithParam<ReadThroughCase> {};

TEST_P(EngineReader, Converts)
{
    const ReadThroughCase &c = GetParam();
    Descriptor s(reverse_module(), static_cast<uint32_t>(c.flags));
    const std::string in = from_hex(c.input);
    // The longest expected text is 43 characters, seven hex strings of six characters and an "A",
    // which makes 172 bytes; output room never decides a row.
    const CallResult r = s.convert(in, 1024);
    EXPECT_EQ(r.ret, c.result);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(in.size() - r.in_left, c.consumed);
    EXPECT_EQ(from_ucs4le(r.out), from_u32(c.text));
}

// "41 0E" is used up entirely, but in "41 0E 30" the SO stays in the input with its incomplete
// pair, so only one byte counts. In HexStringWithDesignationAndShift the first 0F belongs to the
// illegal pair 30 0F and does not shift; the second one returns to ASCII before the "A". The hex
// strings there cover the designation and SO too, since the record holds them.
INSTANTIATE_TEST_SUITE_P(
    Iso2022kr, EngineReader,
    testing::Values(
        ReadThroughCase{"Text", 0, "41 1B 24 29 43 0E 30 21 33 2A 0F 0A 42", 0, 0, 13, U"A\uAC00\uB098\nB"},
        ReadThroughCase{"WithoutDesignation", 0, "0E 4A 21 0F 41", 0, 0, 5, U"\u4F3DA"},
        ReadThroughCase{"ShiftBytesAtTheEndAreConsumed", 0, "41 0E", 0, 0, 2, U"A"},
        ReadThroughCase{"IncompletePairStaysInTheInput", 0, "41 0E 30", CALL_FAILED, EINVAL, 1, U"A"},
        ReadThroughCase{"IncompleteDesignationStaysInTheInput", 0, "41 1B 24", CALL_FAILED, EINVAL, 1, U"A"},
        ReadThroughCase{"IllegalSpaceWhileShiftedOut", 0, "0E 30 21 20 30 21", CALL_FAILED, EILSEQ, 3, U"\uAC00"},
        ReadThroughCase{"OtherEscapeSequence", 0, "41 1B 28 42", CALL_FAILED, EILSEQ, 1, U"A"},
        ReadThroughCase{"IllegalDropped", CONV_ILLEGAL_DROP, "0E 30 21 20 30 21 0F 41", 0, 0, 8, U"\uAC00\uAC00A"},
        ReadThroughCase{"IllegalAsHexString", CONV_ILLEGAL_HEX, "1B 24 29 43 0E 30 21 20 0F 41", 0, 0, 10,
                        U"\uAC00IL--20A"},
        ReadThroughCase{"HexStringWithDesignationAndShift", CONV_ILLEGAL_HEX, "1B 24 29 43 0E 30 0F 0F 41", 0, 0, 9,
                        U"IL--1BIL--24IL--29IL--43IL--0EIL--30IL--0FA"},
        // Row 15 is empty: the pair has no UCS-4 value.
        ReadThroughCase{"UnmappedPairAsHexString", CONV_ILLEGAL_HEX, "1B 24 29 43 0E 2F 21", 0, 0, 7,
                        U"IL--1BIL--24IL--29IL--43IL--0EIL--2FIL--21"}),
    [](const testing::TestParamInfo<ReadThroughCase> &info) { return std::string(info.param.name); });

// ---- Interplay with the C library's iconv and ICU ------------------------------

// What our reader makes of ISO-2022-KR bytes.
u32string our_decode(const std::string &bytes) { return from_ucs4le(convert_all(reverse_module(), bytes)); }

// The flush inside convert_all adds the closing SI, so the result always ends in ASCII mode.
std::string our_encode(const u32string &text) { return convert_all(Module::get(), ucs4le(text)); }

// The characters that glibc's EUC-KR maps and that this module writes
// identically: printable ASCII and the controls other than SO, SI and ESC,
// then the KS X 1001 characters.
struct Repertoire {
    u32string ascii, hangul, hanja, symbols;
    u32string icu_shared; // those on which ICU's ISO-2022-KR agrees with glibc
    size_t glibc_only = 0;

    // Built on first use and then shared, because build() puts thousands of characters through
    // three converters.
    static const Repertoire &get()
    {
        static const Repertoire r = build();
        return r;
    }

private:
    // ICU's ISO-2022-KR reads glibc's bytes for c as c, and glibc reads
    // ICU's bytes for c as c.
    static bool icu_agrees(uint32_t c, const std::string &glibc_bytes)
    {
        // The braces make a vector that holds the one value c; parentheses would make c zeros.
        if (icu_decode(glibc_bytes) != u32string{c})
            return false;
        const std::optional<std::string> decoded = glibc_try_convert(icu_encode({c}), "ISO-2022-KR", "UCS-4LE");
        // An empty optional means that glibc refused ICU's bytes, which counts as disagreement.
        return decoded && from_ucs4le(*decoded) == u32string{c};
    }

    // Sorts c into one list by its code point: syllables, unified and compatibility ideographs,
    // and the rest as symbols. A character that ICU treats differently stays in its list and is
    // merely left out of icu_shared.
    static void add(Repertoire &r, uint32_t c)
    {
        if (c < 0x80)
            r.ascii.push_back(c);
        else if (c >= 0xAC00 && c <= 0xD7A3)
            r.hangul.push_back(c);
        else if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF))
            r.hanja.push_back(c);
        else
            r.symbols.push_back(c);
        const std::optional<std::string> glibc_bytes = glibc_try_convert(ucs4le({c}), "UCS-4LE", "ISO-2022-KR");
        if (glibc_bytes && icu_agrees(c, *glibc_bytes))
            r.icu_shared.push_back(c);
    }

    static Repertoire build()
    {
        Repertoire r;
        for (uint32_t c = 0; c < 0x80; ++c)
            if (c != 0x0E && c != 0x0F && c != 0x1B)
                add(r, c);
        Descriptor ours(Module::get());
        // Walks the 94 x 94 = 8836 two-byte codes of EUC-KR and skips those that glibc does not
        // map to exactly one UCS-4 character.
        for (unsigned b1 = 0xA1; b1 <= 0xFE; ++b1)
            for (unsigned b2 = 0xA1; b2 <= 0xFE; ++b2) {
                const std::string euc = {static_cast<char>(b1), static_cast<char>(b2)};
                const std::optional<std::string> ucs = glibc_try_convert(euc, "EUC-KR", "UCS-4LE");
                if (!ucs || ucs->size() != 4)
                    continue;
                const uint32_t c = from_ucs4le(*ucs)[0];
                // Identical in this module: no non-identical byte counted.
                if (ours.convert(*ucs, 16).ret != 0)
                    ++r.glibc_only;
                else
                    add(r, c);
            }
        ours.flush(16);
        // The characters were added in the order of their EUC-KR codes, not of their code points,
        // and random_text looks them up with binary_search.
        std::sort(r.icu_shared.begin(), r.icu_shared.end());
        return r;
    }
};

TEST(Iso2022krInterop, RepertoireIsKsx1001)
{
    const Repertoire &r = Repertoire::get();
    EXPECT_EQ(r.hangul.size(), 2350u);
    EXPECT_EQ(r.hanja.size(), 4888u);
    EXPECT_EQ(r.symbols.size(), 988u);
    // glibc also maps 0xA2E8 to U+327E, a later addition to row 2.
    EXPECT_LE(r.glibc_only, 1u) << "characters glibc's EUC-KR maps but this module does not";
    // The three lists above make 8226 characters, and 125 ASCII ones come on top, so ICU may
    // disagree on up to 351 of these 8351.
    EXPECT_GE(r.icu_shared.size(), 8000u);
}

// Random text in runs of one kind of character, lines ended by LF or CRLF.
u32string random_text(std::mt19937 &rng, size_t length, bool icu_only)
{
    const Repertoire &r = Repertoire::get();
    const u32string *kinds[] = {&r.ascii, &r.hangul, &r.hanja, &r.symbols};
    u32string text;
    // The length is a lower bound: a run of six and a CRLF can take the text up to seven
    // characters beyond it. A length of 0 gives an empty text.
    while (text.size() < length) {
        const u32string &kind = *kinds[rng() % 4];
        const size_t run = 1 + rng() % 6;
        for (size_t i = 0; i < run; ++i) {
            const uint32_t c = kind[rng() % kind.size()];
            // Characters that ICU does not share are dropped, not drawn again, so a run can come
            // out shorter or empty.
            if (!icu_only || std::binary_search(r.icu_shared.begin(), r.icu_shared.end(), c))
                text.push_back(c);
        }
        if (rng() % 8 == 0) {
            if (rng() % 2)
                text.push_back('\r');
            text.push_back('\n');
        }
    }
    return text;
}

// The round trips demand every character back unchanged, so new text here must stay within what
// this module, glibc and ICU all map alike. It mixes ASCII, Hangul, Hanja and symbols as well as
// both kinds of line end.
const std::u32string_view KOREAN_PROSE =
    U"봄이 오면 산과 들에 꽃이 피고, 사람들은 따뜻한 햇살 아래에서 천천히 산책을 즐긴다.\n"
    U"아이들은 학교가 끝나면 운동장에서 뛰어놀고, 어른들은 시장에 들러 저녁거리를 산다.\r\n"
    U"한글은 1443년 세종대왕이 창제하여 「훈민정음(訓民正音)」이라는 이름으로 반포하였다.\n"
    U"오늘 서울의 날씨는 맑고, 낮 기온은 섭씨 18℃까지 오르겠습니다. ※ 미세먼지 농도는 '보통'입니다.\n"
    U"大韓民國의 수도는 서울이며, 인구는 약 천만 명이다…\n";

TEST(Iso2022krInterop, RandomTextRoundTripsThroughGlibc)
{
    // With a fixed seed mt19937 yields the same sequence in every run, so a failing text comes up
    // again. Lengths run from 0 to 79, which includes empty text.
    std::mt19937 rng(1557);
    for (int i = 0; i < 200; ++i) {
        const u32string text = random_text(rng, rng() % 80, false);
        const std::string ours = our_encode(text);
        // Both directions are checked: glibc must read this module's bytes, and this module's
        // reader must read glibc's, which need not be the same bytes for the same text.
        const std::optional<std::string> decoded = glibc_try_convert(ours, "ISO-2022-KR", "UCS-4LE");
        ASSERT_TRUE(decoded) << hex_bytes(ours);
        ASSERT_EQ(from_ucs4le(*decoded), text) << hex_bytes(ours);

        const std::optional<std::string> theirs = glibc_try_convert(ucs4le(text), "UCS-4LE", "ISO-2022-KR");
        ASSERT_TRUE(theirs);
        ASSERT_EQ(our_decode(*theirs), text) << hex_bytes(*theirs);
    }
}

TEST(Iso2022krInterop, RandomTextRoundTripsThroughIcu)
{
    std::mt19937 rng(5601);
    for (int i = 0; i < 200; ++i) {
        // Limited to the shared characters, because on the others ICU's mapping differs and the
        // comparison would fail without a mistake in this module.
        const u32string text = random_text(rng, rng() % 80, true);
        const std::string ours = our_encode(text);
        ASSERT_EQ(icu_decode(ours), text) << hex_bytes(ours);
        const std::string theirs = icu_encode(text);
        ASSERT_EQ(our_decode(theirs), text) << hex_bytes(theirs);
    }
}

TEST(Iso2022krInterop, KoreanProse)
{
    const u32string text = from_u32(KOREAN_PROSE);
    const std::string ours = our_encode(text);
    const std::optional<std::string> decoded = glibc_try_convert(ours, "ISO-2022-KR", "UCS-4LE");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(from_ucs4le(*decoded), text);
    EXPECT_EQ(icu_decode(ours), text);

    const std::optional<std::string> theirs = glibc_try_convert(ucs4le(text), "UCS-4LE", "ISO-2022-KR");
    ASSERT_TRUE(theirs);
    EXPECT_EQ(our_decode(*theirs), text);
    EXPECT_EQ(our_decode(icu_encode(text)), text);

    // Every line that holds Korean returns to ASCII before its line end.
    size_t designations = 0;
    for (size_t p = ours.find("\x1B$)C"); p != std::string::npos; p = ours.find("\x1B$)C", p + 1))
        ++designations;
    // The designation is written once, before the first Hangul, and not repeated on later lines.
    EXPECT_EQ(designations, 1u);
    for (size_t p = ours.find('\n'); p != std::string::npos; p = ours.find('\n', p + 1)) {
        // Looks back from the line feed for the last SO and the last SI. Either no SO has come
        // yet, or an SI must follow it; in 0E 30 21 0F 0A the SI stands at offset 3, after the SO
        // at 0.
        const size_t so = ours.rfind('\x0E', p), si = ours.rfind('\x0F', p);
        EXPECT_TRUE(so == std::string::npos || (si != std::string::npos && si > so)) << "line end at " << p;
    }
}

// ---- Streaming: splits of input and output change nothing ------------------

TEST(Iso2022krStreaming, InputSplitAtEveryOffset)
{
    const std::string in = ucs4le(from_u32(KOREAN_PROSE));
    const std::string whole = convert_all(Module::get(), in);
    // Three of every four offsets fall inside a UCS-4 character, so its first bytes must wait in
    // pending. The offsets 0 and in.size() make one piece empty.
    for (size_t cut = 0; cut <= in.size(); ++cut)
        ASSERT_EQ(hex_bytes(convert_streamed(Module::get(), in, {cut}, 4096)), hex_bytes(whole)) << "cut " << cut;
}

TEST(Iso2022krStreaming, OutputRoomFromSevenBytesUp)
{
    const std::string in = ucs4le(from_u32(KOREAN_PROSE));
    const std::string whole = convert_all(Module::get(), in);
    // Seven bytes is the least that works: the first Hangul is written with its designation and SO
    // or not at all, so with six the loop in convert_streamed would stop without progress.
    for (size_t room = 7; room <= 64; ++room)
        ASSERT_EQ(hex_bytes(convert_streamed(Module::get(), in, {}, room)), hex_bytes(whole)) << "room " << room;
}

TEST(Iso2022krStreaming, ReaderInputSplitAtEveryOffset)
{
    // The input comes from glibc, so the reader is tested on bytes that this module did not write.
    const std::optional<std::string> glibc =
        glibc_try_convert(ucs4le(from_u32(KOREAN_PROSE)), "UCS-4LE", "ISO-2022-KR");
    ASSERT_TRUE(glibc);
    const std::string &in = *glibc;
    const std::string whole = convert_all(reverse_module(), in);
    ASSERT_EQ(from_ucs4le(whole), from_u32(KOREAN_PROSE));
    // A cut can fall inside the designation, between SO and its pair, or between the two bytes of
    // a pair. The state kept in the descriptor and the bytes carried in pending must together give
    // the same text.
    for (size_t cut = 0; cut <= in.size(); ++cut)
        ASSERT_EQ(convert_streamed(reverse_module(), in, {cut}, 4096), whole) << "cut " << cut;
    // Four bytes hold exactly one UCS-4 character, the smallest output the reader's direction can
    // make progress with.
    for (size_t room = 4; room <= 16; ++room)
        ASSERT_EQ(convert_streamed(reverse_module(), in, {}, room), whole) << "room " << room;
}

} // namespace
