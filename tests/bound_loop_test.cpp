// SPDX-License-Identifier: MIT
// The loop bound to a module's two encodings (reached through _icv_iconv)
// against the generic loop (_generic_iconv), for every composition: on
// random text, flags, splits of the input and output room, every call must
// give the same result, errno, positions, output bytes and state.  The
// conversion core takes the same calls, each on a new handle that restored
// the state the last one saved, so that the packed state is shown to be
// the whole state.
#include <errno.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "call_result.h"
#include "icv_core.h"
#include "module.h"

namespace {

const uint32_t REPERTOIRE[] = {
    'A',    'z',    ' ',    '\n', '0',    'N',     'I',      'L',      '-',    '4',    '1',    0x00,
    0x0E,   0x0F,   0x1B,   0x7F, 0xAC00, 0xB098,  0xD79D,   0x3400,   0x4E00, 0xF900, 0x3000, 0xFFE6,
    0xF700, 0xF7BB, 0xC9FA, 0xE9, 0xAC02, 0x1F600, 0x10FFFF, 0x110000, 0xFEFF, 0xFFFE, 0xD800, 0x80000000u,
};

const uint32_t FLAGS[] = {
    0,
    CONV_NUL_SKIP,
    CONV_ILLEGAL_SUBSTITUTE,
    CONV_ILLEGAL_DROP | CONV_NON_ID_DROP,
    CONV_ILLEGAL_HEX | CONV_NON_ID_HEX,
    CONV_NON_ID_UNHEX,
    CONV_ILLEGAL_UNHEX | CONV_NON_ID_UNHEX | CONV_NON_ID_HEX,
    CONV_NON_ID_TRANSLIT,
};

// ISO-2022-KR pieces for the reverse module: the designation, shifts, pairs
// mapped, unmapped and user-defined, ASCII, NUL, an ESC that starts nothing,
// bytes out of range and a pair cut by a shift.
const char *const ISO2022KR_PIECES[] = {
    "\x1b$)C",
    "\x0e",
    "\x0f",
    "\x0e\x30\x21",
    "\x30\x21",
    "\x48\x21",
    "\x49\x21",
    "\x49\x7a",
    "\x7e\x7e",
    "\x22\x68",
    "\x21\x21",
    "\x7f\x21",
    "A",
    "z",
    " ",
    "\n",
    "NI--41",
    "IL--",
    "\x1b",
    "\x1b$",
    "\x80",
    "\xff",
    "\x30",
    "\x0e\x0f",
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
    "\x0e\x30\x21\x30\x22\x30\x23\x0f abc ",
};

// UTF-8 pieces for the UTF-8 module: ASCII, Hangul, two- and four-byte
// forms, the byte-order mark, U+FFFE, NUL, the shift bytes, and illegal
// sequences: overlong forms (one of them of "A"), a surrogate, a value
// above U+10FFFF, stray continuation bytes, bytes no sequence starts with
// and sequences cut short.
const std::string UTF8_PIECES[] = {
    "A",
    "z",
    " ",
    "\n",
    "NI--41",
    "IL--ED",
    std::string(1, '\0'),
    "\x0e",
    "\x0f",
    "\x1b",
    "\xea\xb0\x80",
    "\xeb\x82\x98",
    "\xed\x9e\x9d",
    "\xe3\x90\x80",
    "\xe4\xb8\x80",
    "\xef\xbf\xa6",
    "\xc3\xa9",
    "\xce\xb1",
    "\xf0\x9f\x98\x80",
    "\xef\xbb\xbf",
    "\xef\xbf\xbe",
    "\xef\x9c\x80",
    "\xe0\x80\x80",
    "\xe0\x81\x81",
    "\xed\xa0\x80",
    "\xed\x9f\xbf",
    "\xf4\x90\x80\x80",
    "\xc0\xaf",
    "\x80",
    "\xbf",
    "\xff",
    "\xf0\x9f\x98",
    "\xea\xb0",
    "\xe0\xa0",
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
};

// A composition: its module and the fields of each side's udata word that
// the comparison looks at (0: the encoding has no udata).
struct Composition {
    Module &m;
    const encoding_desc *Module::*from;
    const encoding_desc *Module::*to;
    uint32_t from_fields, to_fields;
    const char *core_from, *core_to; // the pair's names for the core
};

// The state word at the start of a udata, its defined bits: the UCS-4
// byte-order fields (12 bits), or the ISO-2022-KR reader and writer states
// (20 bits; the rest of the word is never written).  The ISO-2022-KR udata
// also holds the writer's rollback copy, which the bound loop does not take
// for characters that it writes without a possible rollback, so that part
// may differ.  UTF-8 has no udata.
uint32_t udata_word(const void *udata, uint32_t defined)
{
    if (defined == 0)
        return 0;
    uint32_t word;
    memcpy(&word, udata, sizeof word);
    return word & defined;
}
constexpr uint32_t UCS4_FIELDS = 0xFFF;
constexpr uint32_t ISO2022KR_FIELDS = 0xFFFFF;
constexpr uint32_t NO_UDATA = 0;

// Up to 23 pieces drawn at random.
template <class Pieces> std::string random_pieces(std::mt19937 &rng, const Pieces &pieces)
{
    std::string text;
    for (size_t n = rng() % 24; n > 0; --n)
        text += pieces[rng() % std::size(pieces)];
    return text;
}

// Stretches of up to 39 random bytes in the range of a pair, each opened by
// SO or SI and closed by one of the ISO-2022-KR pieces.
std::string iso2022kr_runs(std::mt19937 &rng)
{
    std::string text;
    for (size_t runs = rng() % 8; runs > 0; --runs) {
        text += rng() % 2 ? "\x0e" : "\x0f";
        for (size_t n = rng() % 40; n > 0; --n)
            text += static_cast<char>(0x21 + rng() % 0x5E);
        text += ISO2022KR_PIECES[rng() % std::size(ISO2022KR_PIECES)];
    }
    return text;
}

const Composition &forward()
{
    static const Composition c{Module::get(),    &Module::ucs4le, &Module::iso2022kr, UCS4_FIELDS,
                               ISO2022KR_FIELDS, "UCS-4LE",       "ISO2022-KR"};
    return c;
}

const Composition &reverse()
{
    Module &m = reverse_module();
    static const Composition c{m,           &Module::iso2022kr, &Module::ucs4le, ISO2022KR_FIELDS,
                               UCS4_FIELDS, "ISO2022-KR",       "UCS-4LE"};
    return c;
}

const Composition &utf8_forward()
{
    Module &m = utf8_forward_module();
    static const Composition c{m, &Module::utf8, &Module::iso2022kr, NO_UDATA, ISO2022KR_FIELDS, "UTF-8", "ISO2022-KR"};
    return c;
}

const Composition &utf8_reverse()
{
    Module &m = utf8_reverse_module();
    static const Composition c{m, &Module::iso2022kr, &Module::utf8, ISO2022KR_FIELDS, NO_UDATA, "ISO2022-KR", "UTF-8"};
    return c;
}

struct Descriptor {
    Module &m;
    conv_state st;
    Descriptor(const Composition &c, uint32_t flags, bool one_shot) : m(c.m)
    {
        memset(&st, 0, sizeof st); // padding included, for the comparison below
        st.from_enc = m.*c.from;
        st.to_enc = m.*c.to;
        EXPECT_EQ(m.generic_open(&st), 1);
        st.conv_flags = flags;
        st.via_iconvstr = one_shot;
    }
    ~Descriptor() { m.generic_close(&st); }
};

// One call with the given room; a null text is a flush.  Plain buffers:
// the guard-page suite covers the writes past the room, and this one makes
// millions of calls.  The room starts filled with FILL; `past` receives
// what the call left in the room after its output.
constexpr char FILL = '\xA5';
CallResult call(Module &m, bool bound, conv_state *st, const std::string *text, size_t room,
                std::string *past = nullptr)
{
    std::string in = text ? *text : std::string();
    std::vector<char> out(room + 1, FILL);
    char *ip = in.data(), *op = out.data();
    size_t il = in.size(), ol = room;
    errno = 0;
    CallResult r;
    r.ret = bound ? m.icv_iconv(st, text ? &ip : nullptr, &il, &op, &ol)
                  : m.generic_iconv(st, text ? &ip : nullptr, &il, &op, &ol);
    r.err = r.failed() ? errno : 0;
    r.in_left = il;
    r.out.assign(out.data(), op);
    EXPECT_EQ(r.out.size() + ol, room) << "output count and position disagree";
    if (past != nullptr)
        past->assign(op, out.data() + room);
    return r;
}

// A core handle that, before each call, hands its state to a new handle.
class CoreHandle {
public:
    CoreHandle(const Composition &c, uint32_t flags) : comp_(c), flags_(flags), h_(open()) {}
    ~CoreHandle() { icv_core_close(h_); }
    CoreHandle(const CoreHandle &) = delete;
    CoreHandle &operator=(const CoreHandle &) = delete;

    CallResult call(const std::string *text, size_t room)
    {
        uint64_t state = 0;
        EXPECT_EQ(icv_core_save_state(h_, &state), 0) << "the state does not pack";
        icv_core *next = open();
        EXPECT_EQ(icv_core_restore_state(next, state), 0);
        icv_core_close(h_);
        h_ = next;
        std::string in = text ? *text : std::string();
        std::vector<char> out(room + 1);
        char *ip = in.data(), *op = out.data();
        size_t il = in.size(), ol = room;
        errno = 0;
        CallResult r;
        r.ret = icv_core_convert(h_, text ? &ip : nullptr, &il, &op, &ol);
        r.err = r.failed() ? errno : 0;
        r.in_left = il;
        r.out.assign(out.data(), op);
        return r;
    }

private:
    icv_core *open()
    {
        icv_core *h = icv_core_open(comp_.core_from, comp_.core_to, flags_);
        EXPECT_NE(h, nullptr);
        return h;
    }
    const Composition &comp_;
    uint32_t flags_;
    icv_core *h_;
};

// Feeds both loops, and the core unless the call is a one-shot one, the
// same random calls on one text.
// The room of a call: one of `rooms` where given, else mostly small, some
// that hold ASCII blocks, and with long_rooms half of them large enough for
// the vector paths' chunks.
size_t draw_room(std::mt19937 &rng, bool long_rooms, const std::vector<size_t> *rooms)
{
    if (rooms != nullptr)
        return (*rooms)[rng() % rooms->size()];
    if (long_rooms && rng() % 2 == 0)
        return rng() % 6000;
    return rng() % 8 == 0 ? rng() % 400 : rng() % 48;
}

void compare_loops(const Composition &comp, const std::string &text, uint32_t flags, bool one_shot, std::mt19937 &rng,
                   bool long_rooms = false, const std::vector<size_t> *rooms = nullptr)
{
    Module &m = comp.m;
    Descriptor generic(comp, flags, one_shot), bound(comp, flags, one_shot);
    CoreHandle core(comp, flags);
    size_t pos = 0;
    for (int calls = 0; calls < 64 && pos < text.size(); ++calls) {
        const std::string piece = text.substr(pos, rng() % (text.size() - pos + 1));
        const size_t room = draw_room(rng, long_rooms, rooms);
        std::string g_past, b_past;
        const CallResult g = call(m, false, &generic.st, &piece, room, &g_past);
        const CallResult b = call(m, true, &bound.st, &piece, room, &b_past);
        ASSERT_EQ(g, b) << "call " << calls;
        // The bound loop writes nothing after its output where the generic
        // loop does not.
        for (size_t i = 0; i < g_past.size(); ++i)
            ASSERT_TRUE(g_past[i] != FILL || b_past[i] == FILL)
                << "call " << calls << ", byte " << i << " past the output";
        if (!one_shot) {
            ASSERT_EQ(core.call(&piece, room), g) << "core, call " << calls;
        }
        ASSERT_EQ(memcmp(&generic.st, &bound.st, offsetof(conv_state, from_enc_udata)), 0);
        ASSERT_EQ(udata_word(generic.st.from_enc_udata, comp.from_fields),
                  udata_word(bound.st.from_enc_udata, comp.from_fields));
        ASSERT_EQ(udata_word(generic.st.to_enc_udata, comp.to_fields),
                  udata_word(bound.st.to_enc_udata, comp.to_fields));
        ASSERT_EQ(generic.st.restore_buf_len, bound.st.restore_buf_len);
        pos += piece.size() - g.in_left;
    }
    const CallResult g = call(m, false, &generic.st, nullptr, 16);
    const CallResult b = call(m, true, &bound.st, nullptr, 16);
    ASSERT_EQ(g, b) << "flush";
    if (!one_shot) {
        ASSERT_EQ(core.call(nullptr, 16), g) << "core, flush";
    }
}

// Random texts of pieces, random flags and one-shot calls, each fed to both
// loops in random calls.
template <class Pieces> void compare_on_pieces(const Composition &comp, const Pieces &pieces, uint32_t seed)
{
    std::mt19937 rng(seed);
    for (int round = 0; round < 3000; ++round) {
        const std::string text = random_pieces(rng, pieces);
        const uint32_t flags = FLAGS[rng() % std::size(FLAGS)];
        const bool one_shot = rng() % 5 == 0;
        SCOPED_TRACE(testing::Message() << "round " << round << " flags 0x" << std::hex << flags << " text "
                                        << hex_bytes(text));
        compare_loops(comp, text, flags, one_shot, rng);
        if (testing::Test::HasFatalFailure())
            return;
    }
}

TEST(BoundLoop, AgreesWithTheGenericLoop)
{
    std::mt19937 rng(20261220);
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint32_t> cps(rng() % 40);
        for (uint32_t &c : cps)
            c = REPERTOIRE[rng() % std::size(REPERTOIRE)];
        std::string text = ucs4le(cps);
        if (rng() % 4 == 0)
            text.append(rng() % 3 + 1, '\x41'); // a character cut at the end
        const uint32_t flags = FLAGS[rng() % std::size(FLAGS)];
        const bool one_shot = rng() % 5 == 0;
        SCOPED_TRACE(testing::Message() << "round " << round << " flags 0x" << std::hex << flags);
        compare_loops(forward(), text, flags, one_shot, rng);
        if (HasFatalFailure())
            return;
    }
}

// Long runs of one kind of character, where the runs convert ASCII in
// blocks: every block boundary, and a block broken by SO, SI, ESC or NUL.
TEST(BoundLoop, AgreesWithTheGenericLoopOnRuns)
{
    std::mt19937 rng(20261222);
    for (int round = 0; round < 2000; ++round) {
        std::vector<uint32_t> cps;
        for (size_t runs = rng() % 8; runs > 0; --runs) {
            const bool ascii = rng() % 3 != 0;
            for (size_t n = rng() % 40; n > 0; --n)
                cps.push_back(ascii ? 0x20 + rng() % 0x5F : 0xAC00 + rng() % 0x100);
            cps.push_back(REPERTOIRE[rng() % std::size(REPERTOIRE)]);
        }
        const uint32_t flags = FLAGS[rng() % std::size(FLAGS)];
        SCOPED_TRACE(testing::Message() << "round " << round << " flags 0x" << std::hex << flags);
        compare_loops(forward(), ucs4le(cps), flags, rng() % 5 == 0, rng);
        if (HasFatalFailure())
            return;
        compare_loops(reverse(), iso2022kr_runs(rng), flags, rng() % 5 == 0, rng);
        if (HasFatalFailure())
            return;
    }
}

// Long texts in large rooms, where the runs take groups of characters in
// vectors: long and short runs of ASCII, of Hangul and of other pairs, mixed
// in each group; a group broken by a character of the repertoire (NUL, a
// shift byte, a value without a form or beyond the BMP); the first pair of
// the stream anywhere in a group.
TEST(BoundLoop, AgreesWithTheGenericLoopOnLongRuns)
{
    const uint32_t pairs[] = {0xAC00, 0xB098, 0xD79D, 0x4E00, 0xF900, 0x3000, 0xFFE6, 0xF700, 0xF7BB, 0xC9FA, 0xAC02};
    std::mt19937 rng(20270102);
    for (int round = 0; round < 300; ++round) {
        std::vector<uint32_t> cps;
        const size_t length = 200 + rng() % 1400;
        const unsigned broken = rng() % 4; // how often a run ends in a character of the repertoire
        while (cps.size() < length) {
            const unsigned kind = rng() % 4;
            const size_t n = kind == 0 ? rng() % 100 : kind == 1 ? rng() % 4 : rng() % 24;
            for (size_t i = 0; i < n; ++i)
                cps.push_back(kind == 0 || kind == 1 ? 0x20 + rng() % 0x5F
                              : kind == 2            ? 0xAC00 + rng() % 0x2BA4
                                                     : pairs[rng() % std::size(pairs)]);
            if (broken != 0 && rng() % (8 * broken) == 0)
                cps.push_back(REPERTOIRE[rng() % std::size(REPERTOIRE)]);
        }
        const uint32_t flags = FLAGS[rng() % std::size(FLAGS)];
        SCOPED_TRACE(testing::Message() << "round " << round << " flags 0x" << std::hex << flags);
        compare_loops(forward(), ucs4le(cps), flags, rng() % 5 == 0, rng, true);
        if (HasFatalFailure())
            return;
    }
}

// Long ASCII in one call with one character at each place that ends the
// ASCII blocks of 16 and of 64 values: a shift byte, ESC, NUL (taken as a
// character but in a one-shot call), a pair, a value without a form, the
// last value of the BMP and the first beyond it.
TEST(BoundLoop, AsciiBlocksEndInFrontOfOtherCharacters)
{
    const uint32_t others[] = {0x0E, 0x0F, 0x1B, 0, 0xAC00, 0xE9, 0xFFFF, 0x10000};
    for (uint32_t other : others)
        for (size_t at = 0; at < 200; ++at)
            for (bool one_shot : {false, true}) {
                std::vector<uint32_t> cps(300, 'a');
                cps[at] = other;
                std::string utf8;
                for (uint32_t c : cps)
                    utf8 += utf8_of(c);
                const std::string ucs4 = ucs4le(cps);
                const std::pair<const Composition *, const std::string *> runs[] = {
                    {&forward(), &ucs4}, {&utf8_forward(), &utf8}};
                for (const auto &[comp, text] : runs) {
                    SCOPED_TRACE(testing::Message() << comp->core_from << ", U+" << std::hex << other << " at "
                                                    << std::dec << at << ", one-shot " << one_shot);
                    Descriptor generic(*comp, 0, one_shot), bound(*comp, 0, one_shot);
                    ASSERT_EQ(call(comp->m, true, &bound.st, text, 4 * text->size()),
                              call(comp->m, false, &generic.st, text, 4 * text->size()));
                }
            }
}

// Korean then ASCII that end a call after the designation, long enough for
// the vector groups: where the characters at the end are short (ASCII
// after Korean), they must still write nothing past the output.
TEST(BoundLoop, ShortCharactersAtTheEndLeaveTheBytesAfterTheOutput)
{
    const std::string designation = ucs4le({0xAC00});
    for (size_t length : {256, 264, 272, 300})
        for (size_t ascii = 0; ascii <= 40; ++ascii) {
            const size_t korean = length - ascii;
            std::vector<uint32_t> cps(korean, 0xB098);
            cps.resize(length, 'a');
            const std::string text = ucs4le(cps);
            SCOPED_TRACE(testing::Message() << korean << " Korean, " << ascii << " ASCII");
            Descriptor generic(forward(), 0, false), bound(forward(), 0, false);
            ASSERT_EQ(call(forward().m, true, &bound.st, &designation, 64),
                      call(forward().m, false, &generic.st, &designation, 64));
            std::string g_past, b_past;
            ASSERT_EQ(call(forward().m, true, &bound.st, &text, 1024, &b_past),
                      call(forward().m, false, &generic.st, &text, 1024, &g_past));
            ASSERT_EQ(b_past.find_first_not_of(FILL), g_past.find_first_not_of(FILL))
                << "first byte changed past the output";
        }
}

// Long ISO-2022-KR: ASCII runs of up to 99 bytes, SO with up to 39 Hangul
// pairs or with pairs of any 7-bit bytes (some unmapped), shifts where one
// is in effect already, and the pieces of the reverse module between.
std::string long_iso2022kr(std::mt19937 &rng)
{
    std::string text = rng() % 2 ? "\x1b$)C" : "";
    const size_t length = 200 + rng() % 2000;
    while (text.size() < length) {
        const unsigned kind = rng() % 8;
        if (kind < 3) {
            text += rng() % 8 ? "\x0f" : "";
            for (size_t n = rng() % 100; n > 0; --n)
                text += rng() % 16 ? static_cast<char>(0x20 + rng() % 0x5F) : '\n';
        } else if (kind < 6) {
            text += rng() % 8 ? "\x0e" : "";
            for (size_t n = rng() % 40; n > 0; --n) {
                text += static_cast<char>(kind < 5 ? 0x30 + rng() % 0x19 : 0x21 + rng() % 0x5E);
                text += static_cast<char>(0x21 + rng() % 0x5E);
            }
        } else {
            text += ISO2022KR_PIECES[rng() % std::size(ISO2022KR_PIECES)];
        }
    }
    return text;
}

// The reverse modules on long ISO-2022-KR in large rooms, where the runs
// read windows of bytes in vectors.
TEST(BoundLoop, ReverseAgreesWithTheGenericLoopOnLongRuns)
{
    std::mt19937 rng(20270103);
    for (int round = 0; round < 300; ++round) {
        const uint32_t flags = FLAGS[rng() % std::size(FLAGS)];
        SCOPED_TRACE(testing::Message() << "round " << round << " flags 0x" << std::hex << flags);
        compare_loops(reverse(), long_iso2022kr(rng), flags, rng() % 5 == 0, rng, true);
        if (HasFatalFailure())
            return;
        compare_loops(utf8_reverse(), long_iso2022kr(rng), flags, rng() % 5 == 0, rng, true);
        if (HasFatalFailure())
            return;
    }
}

TEST(BoundLoop, ReverseAgreesWithTheGenericLoop) { compare_on_pieces(reverse(), ISO2022KR_PIECES, 20261221); }

// Random calls cut the input anywhere, inside multi-byte characters too.
TEST(BoundLoop, Utf8AgreesWithTheGenericLoop) { compare_on_pieces(utf8_forward(), UTF8_PIECES, 20261223); }

// Long runs of ASCII and of Hangul in UTF-8, where the runs take ASCII in
// blocks and the three-byte forms one by one, broken by a piece that needs
// the engine; and the reverse runs written as UTF-8.
TEST(BoundLoop, Utf8AgreesWithTheGenericLoopOnRuns)
{
    std::mt19937 rng(20261224);
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        for (size_t runs = rng() % 8; runs > 0; --runs) {
            const bool ascii = rng() % 3 != 0;
            for (size_t n = rng() % 40; n > 0; --n)
                text += utf8_of(ascii ? 0x20 + rng() % 0x5F : 0xAC00 + rng() % 0x100);
            text += UTF8_PIECES[rng() % std::size(UTF8_PIECES)];
        }
        const uint32_t flags = FLAGS[rng() % std::size(FLAGS)];
        SCOPED_TRACE(testing::Message() << "round " << round << " flags 0x" << std::hex << flags << " text "
                                        << hex_bytes(text));
        compare_loops(utf8_forward(), text, flags, rng() % 5 == 0, rng);
        if (HasFatalFailure())
            return;
        compare_loops(utf8_reverse(), iso2022kr_runs(rng), flags, rng() % 5 == 0, rng);
        if (HasFatalFailure())
            return;
    }
}

// Text with NUL in it, under every flag set, in streams and one-shot calls
// (a stream's runs take NUL as a character, a one-shot call's leave it to
// the engine, which ends in front of it or drops it with CONV_NUL_SKIP):
// stretches of NUL long enough for blocks and windows, and NUL between
// words of Korean and ASCII, in all four compositions; in ISO-2022-KR also
// NUL after SI, inside SO and as the second byte of a pair.
TEST(BoundLoop, AgreesWithTheGenericLoopOnNul)
{
    std::mt19937 rng(20270102);
    using namespace std::string_literals;
    const std::string iso2022kr_nul_pieces[] = {
        "\x0f"s,
        "\x0e\x30\x21"s,
        "\x0e\x30\x21\x30\x22"s,
        "\x0f\0\x0e\x30\x21"s,
        "\x0f\0"s,
        "\x0e\0"s,
        "\x0e\x30\0"s,
        "\x1b$)C"s,
        "a b"s,
        "\0"s,
        "a"s,
    };
    for (int round = 0; round < 1500; ++round) {
        std::vector<uint32_t> cps;
        std::string iso2022kr;
        for (size_t runs = rng() % 10; runs > 0; --runs) {
            const size_t n = rng() % 4 == 0 ? rng() % 140 : rng() % 6;
            switch (rng() % 4) {
            case 0: // NUL
                cps.insert(cps.end(), n, 0);
                iso2022kr.append(n, '\0');
                break;
            case 1: // ASCII
                for (size_t i = 0; i < n; ++i)
                    cps.push_back(0x20 + rng() % 0x5F);
                iso2022kr += '\x0f';
                iso2022kr.append(n, 'A');
                break;
            case 2: // Korean
                for (size_t i = 0; i < n; ++i)
                    cps.push_back(0xAC00 + rng() % 0x100);
                iso2022kr += '\x0e';
                iso2022kr.append(2 * n, '\x30');
                break;
            default: // one of the other pieces
                cps.push_back(REPERTOIRE[rng() % std::size(REPERTOIRE)]);
                iso2022kr += iso2022kr_nul_pieces[rng() % std::size(iso2022kr_nul_pieces)];
                break;
            }
        }
        std::string utf8;
        for (uint32_t c : cps)
            utf8 += utf8_of(c);
        const uint32_t flags = FLAGS[rng() % std::size(FLAGS)];
        const bool one_shot = rng() % 3 == 0;
        SCOPED_TRACE(testing::Message() << "round " << round << " flags 0x" << std::hex << flags << " one-shot "
                                        << one_shot << " ISO-2022-KR " << hex_bytes(iso2022kr));
        const std::string ucs4 = ucs4le(cps);
        const std::pair<const Composition *, const std::string *> runs[] = {
            {&forward(), &ucs4}, {&utf8_forward(), &utf8}, {&reverse(), &iso2022kr}, {&utf8_reverse(), &iso2022kr}};
        for (const auto &[comp, text] : runs) {
            compare_loops(*comp, *text, flags, one_shot, rng);
            if (HasFatalFailure())
                return;
        }
    }
}

TEST(BoundLoop, Iso2022krToUtf8AgreesWithTheGenericLoop)
{
    compare_on_pieces(utf8_reverse(), ISO2022KR_PIECES, 20261225);
}

// Texts long enough for the UTF-8 reader's windows of 64 bytes (which a run
// of more than 128 bytes takes after its first 64), in groups of 16
// characters of ASCII and Hangul, each damaged by one piece at every byte of
// its first windows (inside a character too), converted in calls with rooms
// around the 128 and 64 characters that windows need, smaller and larger.
TEST(BoundLoop, Utf8WindowsAgreeWithTheGenericLoop)
{
    auto repeat = [](const std::string &s, size_t n) {
        std::string text;
        for (size_t i = 0; i < n; ++i)
            text += s;
        return text;
    };
    const std::string hangul = "가나다라마바사아자차카타파하거너더러머버서어저처커터퍼허";
    const std::string words = "봄이 오면 꽃이 핀다, 새가 노래한다. ";
    const std::string sparse = "the birds sing in the trees and the wind blows over the hills 새가 ";
    const std::string ascii = "The quick brown fox jumps over the lazy dog. NO [@] ";
    const std::string hanja = "\xe4\xb8\x80\xef\xbf\xa6\xe3\x80\x80\xef\xa4\x80\xee\x9c\x80 가A";
    const std::string texts[] = {
        repeat(hangul, 4), repeat(words, 8),        repeat(sparse, 5),
        repeat(ascii, 7),  "가" + repeat(ascii, 7), repeat(hanja, 16),
    };
    const std::string damages[] = {
        "",
        std::string(1, '\0'),
        "\x0e",
        "\x0f",
        "\x1b",
        "\xc3\xa9",
        "\xf0\x9f\x98\x80",
        "\xef\xbb\xbf",
        "\xef\xbf\xbe",
        "\xef\xbf\xbf",
        "\xe0\x9f\xbf",
        "\xe0\x81\x81", // an overlong form of "A"
        "\xed\xa0\x80",
        "\x80",
        "\xea\xb0",
        "\xff",
        "\xe9\x80\x80", // U+9000: no KS X 1001 form
    };
    const std::vector<size_t> rooms = {1, 7, 48, 80, 196, 197, 200, 260, 387, 388, 389, 400, 1000, 4096};
    const uint32_t flags[] = {0, CONV_ILLEGAL_HEX | CONV_NON_ID_HEX, CONV_ILLEGAL_DROP | CONV_NON_ID_DROP,
                              CONV_NUL_SKIP};
    std::mt19937 rng(20270102);
    for (const std::string &base : texts)
        for (const std::string &damage : damages)
            for (size_t at = 0; at <= (damage.empty() ? 0 : 220); ++at) {
                const std::string text = base.substr(0, at) + damage + base.substr(at);
                const uint32_t f = flags[rng() % std::size(flags)];
                SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << f << " text " << hex_bytes(text));
                compare_loops(utf8_forward(), text, f, false, rng, false, &rooms);
                if (HasFatalFailure())
                    return;
            }
}

} // namespace
