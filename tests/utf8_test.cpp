// SPDX-License-Identifier: MIT
// The UTF-8 encoding through its two modules, UTF-8%ISO2022-KR and
// ISO2022-KR%UTF-8, loaded with dlopen: the reader's illegal sequences and
// what every policy makes of them, the reader against the C library's iconv
// and ICU, the writer, the same output as UCS-4LE%ISO2022-KR for the same
// characters, and the byte-exact round trip through hex strings.
#include <errno.h>
#include <iconv.h>

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "descriptor.h"
#include "engine_harness.h"
#include "module.h"
#include "text_rules.h"

namespace {

constexpr uint32_t HEX_FLAGS = CONV_ILLEGAL_HEX | CONV_NON_ID_HEX;
constexpr uint32_t UNHEX_FLAGS = CONV_ILLEGAL_UNHEX | CONV_NON_ID_UNHEX;

Module &utf8_forward() { return utf8_forward_module(); }
Module &utf8_reverse() { return utf8_reverse_module(); }
Module &ucs4_forward() { return Module::get(); }

// What a descriptor made of a whole input.
struct Converted {
    int err = 0;         // 0, or errno of the call that failed
    size_t consumed = 0; // input bytes consumed
    std::string out;     // output, the flush's included
};

// One call with room to spare and a flush, on a descriptor with the flags.
Converted convert_once(Module &m, uint32_t flags, const std::string &in)
{
    Descriptor d(m, flags);
    const size_t room = in.size() * 24 + 64;
    const CallResult r = d.convert(in, room);
    const CallResult f = d.flush(room - r.out.size());
    EXPECT_NE(f.ret, CALL_FAILED);
    return {r.err, in.size() - r.in_left, r.out + f.out};
}

// The same input fed in pieces cut at random, each call with random output
// room, both ending at a guard page; input cut inside a character comes
// back with the next piece, and a call that ran out of room is repeated.
// Stops at the first EILSEQ.
Converted convert_cut(Module &m, uint32_t flags, const std::string &in, std::mt19937 &rng)
{
    Descriptor d(m, flags);
    std::uniform_int_distribution<size_t> advance(0, 12), room(0, 40);
    Converted c;
    size_t pos = 0;
    for (int calls = 0; pos < in.size(); ++calls) {
        const bool ample = calls > 4 * static_cast<int>(in.size()) + 100;
        const size_t end = ample ? in.size() : std::min(in.size(), pos + advance(rng));
        const size_t r = ample ? (end - pos) * 24 + 64 : room(rng);
        const CallResult call = d.convert(std::string_view(in).substr(pos, end - pos), r);
        const int err = call.err;
        c.out += call.out;
        pos = end - call.in_left;
        if (err == EILSEQ) {
            c.err = err;
            break;
        }
        if (err != 0) {
            EXPECT_TRUE(err == E2BIG || err == EINVAL) << err;
            EXPECT_TRUE(err != EINVAL || end < in.size() || ample) << "EINVAL at the end of a piece only";
            if (err == EINVAL && end == in.size()) {
                c.err = err;
                break;
            }
        }
    }
    c.consumed = pos;
    const CallResult f = d.flush(64);
    EXPECT_NE(f.ret, CALL_FAILED);
    c.out += f.out;
    return c;
}

// ---- the reader's sequences ------------------------------------------------

// What one read_char call returned.
struct Read {
    int consumed;
    int err;
    uint32_t inc;
    bool operator==(const Read &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Read &r)
{
    return os << "{" << r.consumed << ", " << r.err << ", " << std::hex << r.inc << std::dec << "}";
}

constexpr uint32_t UNSET = 0xDEADBEEF;

// Reads the whole input with utf8_desc's read_char, as the engine does:
// after an error the read goes on behind the bytes it returned; EINVAL ends.
std::vector<Read> read_all(const std::string &in)
{
    const encoding_desc *d = utf8_forward().utf8;
    conv_state st{};
    st.from_enc = d;
    std::vector<Read> reads;
    size_t pos = 0;
    while (pos < in.size()) {
        GuardedBuffer buf(in.size() - pos);
        memcpy(buf.data(), in.data() + pos, in.size() - pos);
        uint32_t inc = UNSET;
        st._errno = 0;
        const int n = d->read_char(&st, reinterpret_cast<const unsigned char *>(buf.data()), in.size() - pos, &inc);
        reads.push_back({n, st._errno, inc});
        if (n <= 0)
            break;
        pos += static_cast<size_t>(n);
    }
    return reads;
}

Read ill(int n) { return {n, EILSEQ, UNSET}; }
Read ch(int n, uint32_t c) { return {n, 0, c}; }
const Read CUT{0, EINVAL, UNSET};

// Ill-formed input: the reads, and what each policy writes for the whole
// input (all well-formed characters here are ASCII).  Without a policy the
// call fails with EILSEQ in front of the first illegal sequence.
struct Malformed {
    const char *bytes;
    std::vector<Read> reads;
    const char *substituted; // CONV_ILLEGAL_SUBSTITUTE
    const char *dropped;     // CONV_ILLEGAL_DROP
    size_t fails_at;         // no policy: bytes consumed before EILSEQ
};

const Malformed MALFORMED[] = {
    // Truncated sequences: the bytes that begin a well-formed sequence.
    {"F0 9F 98 62", {ill(3), ch(1, 'b')}, "?b", "b", 0},
    {"E4 B8 62", {ill(2), ch(1, 'b')}, "?b", "b", 0},
    {"61 C2 62", {ch(1, 'a'), ill(1), ch(1, 'b')}, "a?b", "ab", 1},
    {"F1 80 80 61", {ill(3), ch(1, 'a')}, "?a", "a", 0},
    {"F4 8F BF 41", {ill(3), ch(1, 'A')}, "?A", "A", 0},
    {"ED 9F 62", {ill(2), ch(1, 'b')}, "?b", "b", 0},
    {"E0 A0 C2 41", {ill(2), ill(1), ch(1, 'A')}, "??A", "A", 0},
    {"E4 B8 E4 B8 E4 B8 61", {ill(2), ill(2), ill(2), ch(1, 'a')}, "???a", "a", 0},
    // Overlong forms: the lead byte alone, then each continuation byte.
    {"C0 AF", {ill(1), ill(1)}, "??", "", 0},
    {"C1 BF", {ill(1), ill(1)}, "??", "", 0},
    {"E0 80 80", {ill(1), ill(1), ill(1)}, "???", "", 0},
    {"E0 9F BF", {ill(1), ill(1), ill(1)}, "???", "", 0},
    {"F0 8F BF BF", {ill(1), ill(1), ill(1), ill(1)}, "????", "", 0},
    // Surrogates.
    {"ED A0 80", {ill(1), ill(1), ill(1)}, "???", "", 0},
    {"ED BF BF 61", {ill(1), ill(1), ill(1), ch(1, 'a')}, "???a", "a", 0},
    // Above U+10FFFF, and bytes that never occur.
    {"F4 90 80 80", {ill(1), ill(1), ill(1), ill(1)}, "????", "", 0},
    {"F5 80 80 80", {ill(1), ill(1), ill(1), ill(1)}, "????", "", 0},
    {"F8 88 80 80 80", {ill(1), ill(1), ill(1), ill(1), ill(1)}, "?????", "", 0},
    {"61 FE FF 62", {ch(1, 'a'), ill(1), ill(1), ch(1, 'b')}, "a??b", "ab", 1},
    // Stray continuation bytes.
    {"80", {ill(1)}, "?", "", 0},
    {"41 BF 80 42", {ch(1, 'A'), ill(1), ill(1), ch(1, 'B')}, "A??B", "AB", 1},
    // U+FFFE and U+FFFF, refused as UCS-4 input refuses them.
    {"EF BF BE 61", {ill(3), ch(1, 'a')}, "?a", "a", 0},
    {"61 EF BF BF", {ch(1, 'a'), ill(3)}, "a?", "a", 1},
};

// "IL--XX" for each byte of each illegal sequence, the rest as it is.
std::string hex_spelled(const std::string &bytes, const std::vector<Read> &reads)
{
    std::string out;
    size_t pos = 0;
    for (const Read &r : reads) {
        for (int i = 0; i < r.consumed; ++i) {
            const unsigned char b = static_cast<unsigned char>(bytes[pos + static_cast<size_t>(i)]);
            if (r.err == 0)
                out.push_back(static_cast<char>(b));
            else
                out += std::string("IL--") + HEX_DIGIT_TEXT[b >> 4] + HEX_DIGIT_TEXT[b & 0xF];
        }
        pos += static_cast<size_t>(r.consumed);
    }
    return out;
}

TEST(Utf8Reader, IllegalSequencesAndEveryPolicy)
{
    for (const Malformed &c : MALFORMED) {
        SCOPED_TRACE(c.bytes);
        const std::string in = from_hex(c.bytes);
        EXPECT_EQ(read_all(in), c.reads);

        EXPECT_EQ(convert_once(utf8_forward(), CONV_ILLEGAL_SUBSTITUTE, in).out, c.substituted);
        EXPECT_EQ(convert_once(utf8_forward(), CONV_ILLEGAL_DROP, in).out, c.dropped);
        EXPECT_EQ(convert_once(utf8_forward(), CONV_ILLEGAL_HEX, in).out, hex_spelled(in, c.reads));
        const Converted failed = convert_once(utf8_forward(), 0, in);
        EXPECT_EQ(failed.err, EILSEQ);
        EXPECT_EQ(failed.consumed, c.fails_at);
        EXPECT_EQ(failed.out, in.substr(0, c.fails_at));
    }
}

TEST(Utf8Reader, WellFormedBoundaries)
{
    const std::pair<const char *, Read> cases[] = {
        {"00", ch(1, 0)},
        {"7F", ch(1, 0x7F)},
        {"C2 80", ch(2, 0x80)},
        {"DF BF", ch(2, 0x7FF)},
        {"E0 A0 80", ch(3, 0x800)},
        {"EA B0 80", ch(3, 0xAC00)},
        {"ED 9F BF", ch(3, 0xD7FF)},
        {"EE 80 80", ch(3, 0xE000)},
        {"EF BF BD", ch(3, 0xFFFD)},
        {"EF B7 90", ch(3, 0xFDD0)},
        {"F0 90 80 80", ch(4, 0x10000)},
        {"F0 9F 98 80", ch(4, 0x1F600)},
        {"F4 8F BF BF", ch(4, 0x10FFFF)},
        {"EF BB BF", ch(3, NO_CHAR)},
    };
    for (const auto &[bytes, read] : cases)
        EXPECT_EQ(read_all(from_hex(bytes)), std::vector<Read>{read}) << bytes;
}

// The byte-order mark carries no character wherever it stands, as in UCS-4.
TEST(Utf8Reader, ByteOrderMarkAnywhere)
{
    const std::string bom = from_hex("EF BB BF");
    const std::string in = bom + "a" + bom + "가" + bom;
    for (uint32_t flags : {0u, HEX_FLAGS, CONV_NON_ID_HEX})
        EXPECT_EQ(convert_once(utf8_forward(), flags, in).out, convert_once(ucs4_forward(), flags, ucs4(in)).out);
}

// Input cut inside a character: nothing consumed and EINVAL, whatever the
// flags; in a one-shot call the policy as for UCS-4 (one "?" for the tail).
TEST(Utf8Reader, InputCutInsideACharacter)
{
    for (const char *cut : {"C2", "E0 A0", "E4", "EA B0", "ED 9F", "F0", "F0 9F 98", "F4 8F BF"}) {
        SCOPED_TRACE(cut);
        const std::string tail = from_hex(cut);
        EXPECT_EQ(read_all(tail), std::vector<Read>{CUT});
        const std::string in = "A" + tail;
        for (uint32_t flags : {0u, CONV_ILLEGAL_SUBSTITUTE, CONV_ILLEGAL_DROP, HEX_FLAGS}) {
            const Converted c = convert_once(utf8_forward(), flags, in);
            EXPECT_EQ(c.err, EINVAL);
            EXPECT_EQ(c.consumed, 1u);
            EXPECT_EQ(c.out, "A");
        }
        for (int flags : {0, static_cast<int>(CONV_ILLEGAL_SUBSTITUTE)}) {
            std::string src = in, out(16, '\0');
            size_t il = src.size(), ol = out.size();
            const size_t r = utf8_forward().icv_iconvstr(src.data(), &il, out.data(), &ol, flags);
            std::string ucs4_src = ucs4le({'A'}) + "\x01\x02", ucs4_out(16, '\0');
            size_t uil = ucs4_src.size(), uol = ucs4_out.size();
            const size_t ur = ucs4_forward().icv_iconvstr(ucs4_src.data(), &uil, ucs4_out.data(), &uol, flags);
            EXPECT_EQ(r, ur);
            EXPECT_EQ(ol, uol);
            EXPECT_EQ(il == 0, uil == 0);
            EXPECT_EQ(out.substr(0, out.size() - ol), flags ? "A?" : "A");
        }
    }
}

// ---- the reader against the C library and ICU ------------------------------

// Random bytes with the structure of UTF-8: lead bytes of every length,
// continuation bytes of every range, ASCII.
std::string utf8ish_bytes(std::mt19937 &rng, size_t len)
{
    static const unsigned char interesting[] = {
        0x00, 0x41, 0x62, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC,
        0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF7, 0xF8, 0xFE, 0xFF, 0xBB, 0xBE, 0xB0, 0xEA};
    std::uniform_int_distribution<int> pick(0, sizeof interesting - 1), any(0, 255), coin(0, 3);
    std::string s;
    while (s.size() < len)
        s.push_back(static_cast<char>(coin(rng) == 0 ? any(rng) : interesting[pick(rng)]));
    return s;
}

// The illegal sequences that ICU hands to its callback, with their byte
// counts; a final sequence cut short comes as U_TRUNCATED_CHAR_FOUND.
struct IcuIllegal {
    size_t length;
    bool truncated;
};

struct IcuLog {
    std::vector<IcuIllegal> illegal;
};

void record_callback(const void *context, UConverterToUnicodeArgs *args, const char *, int32_t length,
                     UConverterCallbackReason reason, UErrorCode *err)
{
    if (reason > UCNV_IRREGULAR)
        return;
    static_cast<IcuLog *>(const_cast<void *>(context))
        ->illegal.push_back({static_cast<size_t>(length), *err == U_TRUNCATED_CHAR_FOUND});
    const UChar marker = 0xFFFF; // not produced for well-formed input here: EF BF BF is kept out
    *err = U_ZERO_ERROR;
    ucnv_cbToUWriteUChars(args, &marker, 1, 0, err);
}

// The reads the reader must make, as ICU sees the input: its characters,
// U+FEFF as no character, U+FFFE as illegal, its illegal sequences with
// ICU's byte counts; a truncated final sequence as the incomplete read.
std::vector<Read> icu_reads(const std::string &in)
{
    UErrorCode status = U_ZERO_ERROR;
    UConverter *cnv = ucnv_open("UTF-8", &status);
    EXPECT_TRUE(U_SUCCESS(status));
    IcuLog log;
    const void *old_context = nullptr;
    UConverterToUCallback old = nullptr;
    ucnv_setToUCallBack(cnv, record_callback, &log, &old, &old_context, &status);
    std::vector<UChar> u(in.size() * 2 + 4);
    const int32_t n = ucnv_toUChars(cnv, u.data(), static_cast<int32_t>(u.size()), in.data(),
                                    static_cast<int32_t>(in.size()), &status);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    ucnv_close(cnv);

    std::vector<Read> reads;
    size_t next_illegal = 0;
    for (int32_t i = 0; i < n; ++i) {
        uint32_t c = u[static_cast<size_t>(i)];
        if (c == 0xFFFF) {
            const IcuIllegal &seq = log.illegal.at(next_illegal++);
            reads.push_back(seq.truncated ? CUT : ill(static_cast<int>(seq.length)));
            continue;
        }
        if (c >= 0xD800 && c <= 0xDBFF)
            c = 0x10000 + ((c - 0xD800) << 10) + (u[static_cast<size_t>(++i)] - 0xDC00);
        const int len = static_cast<int>(utf8_of(c).size());
        if (c == 0xFEFF)
            reads.push_back(ch(len, NO_CHAR));
        else if (c == 0xFFFE)
            reads.push_back(ill(len));
        else
            reads.push_back(ch(len, c));
    }
    return reads;
}

TEST(Utf8Reader, MaximalSubpartsAsIcuCountsThem)
{
    std::mt19937 rng(15);
    for (int round = 0; round < 4000; ++round) {
        std::string in = utf8ish_bytes(rng, 1 + round % 24);
        for (size_t p; (p = in.find("\xEF\xBF\xBF")) != std::string::npos;)
            in[p] = 'x'; // U+FFFF is ICU's marker above
        ASSERT_EQ(read_all(in), icu_reads(in)) << hex_bytes(in);
    }
}

// The C library's iconv reads every well-formed stretch as the reader does
// and refuses the ill-formed input of the table.  (It is looser: it takes
// F5..F7 for lead bytes, reads values above U+10FFFF and five-byte forms,
// and U+FFFE and U+FFFF as characters, so it neither tells where an
// ill-formed stretch ends nor refuses those.)
TEST(Utf8Reader, AsTheCLibraryReadsIt)
{
    iconv_t cd = iconv_open("UCS-4LE", "UTF-8");
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    const auto glibc = [&](const std::string &in, int *err) {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        std::string out(in.size() * 4 + 4, '\0');
        char *ip = const_cast<char *>(in.data());
        size_t il = in.size();
        char *op = out.data();
        size_t ol = out.size();
        *err = iconv(cd, &ip, &il, &op, &ol) == CALL_FAILED ? errno : 0;
        return out.substr(0, out.size() - ol);
    };
    std::mt19937 rng(1557);
    for (int round = 0; round < 4000; ++round) {
        const std::string in = utf8ish_bytes(rng, 1 + round % 24);
        size_t pos = 0, run_start = 0;
        std::string values;
        const auto check_run = [&] {
            int err = 0;
            const std::string run = in.substr(run_start, pos - run_start);
            ASSERT_EQ(hex_bytes(glibc(run, &err)), hex_bytes(values)) << hex_bytes(run);
            ASSERT_EQ(err, 0) << hex_bytes(run);
        };
        for (const Read &r : read_all(in)) {
            const bool refused = r.err != 0 || r.inc == NO_CHAR; // the C library keeps U+FEFF
            if (refused) {
                check_run();
                pos += static_cast<size_t>(r.consumed);
                run_start = pos;
                values.clear();
                continue;
            }
            values += ucs4le({r.inc});
            pos += static_cast<size_t>(r.consumed);
        }
        check_run();
    }
    for (const Malformed &c : MALFORMED) {
        const std::string_view bytes = c.bytes;
        if (bytes.find("F4 90") != bytes.npos || bytes.find("F5") != bytes.npos || bytes.find("F8") != bytes.npos ||
            bytes.find("EF BF B") != bytes.npos)
            continue;
        int err = 0;
        glibc(from_hex(c.bytes), &err);
        EXPECT_TRUE(err == EILSEQ || err == EINVAL) << c.bytes;
    }
    iconv_close(cd);
}

// ---- the writer --------------------------------------------------------------

TEST(Utf8Writer, ShortestFormCheckedBeforeWriting)
{
    const encoding_desc *d = utf8_reverse().utf8;
    ASSERT_NE(d, nullptr);
    for (uint32_t c : {0x0u, 0x41u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xAC00u, 0xD7FFu, 0xE000u, 0xFEFFu, 0xFFFFu, 0x10000u,
                       0x1F600u, 0x10FFFFu}) {
        const std::string expected = utf8_of(c);
        for (size_t room = 0; room <= expected.size(); ++room) {
            GuardedBuffer out(room);
            conv_state st{};
            const int n = d->output_char(&st, c, reinterpret_cast<unsigned char *>(out.data()), room);
            if (room < expected.size()) {
                EXPECT_EQ(n, 0) << c;
                EXPECT_EQ(st._errno, E2BIG);
                EXPECT_EQ(std::string(out.data(), room), std::string(room, static_cast<char>(GuardedBuffer::FILL)));
            } else {
                EXPECT_EQ(st._errno, 0);
                ASSERT_EQ(n, static_cast<int>(expected.size())) << c;
                EXPECT_EQ(std::string(out.data(), room), expected) << c;
            }
        }
    }
    // Surrogates and values above U+10FFFF have no counterpart.
    for (uint32_t c : {0xD800u, 0xDFFFu, 0x110000u, 0x7FFFFFFFu}) {
        uint32_t inc = UNSET;
        EXPECT_EQ(d->ucs4_to_inc(&inc, &c, 4), 0) << c;
    }
}

// ISO-2022-KR in, UTF-8 out: the C library's reading of the Korean sample,
// with the output cut at random.
TEST(Utf8Writer, KoreanTextFromIso2022kr)
{
    std::ifstream f(ICV_SOURCE_DIR "/samples/korean.txt", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::string iso = glibc_convert(text, "UTF-8", "ISO-2022-KR");
    EXPECT_EQ(convert_once(utf8_reverse(), 0, iso).out, text);
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round)
        EXPECT_EQ(convert_cut(utf8_reverse(), 0, iso, rng).out, text);
}

// ---- the same output as UCS-4LE%ISO2022-KR -----------------------------------

// The values of well-formed UTF-8, U+FFFE among them.
std::vector<uint32_t> decoded(const std::string &utf8)
{
    std::vector<uint32_t> values;
    for (size_t i = 0; i < utf8.size();) {
        const unsigned char lead = static_cast<unsigned char>(utf8[i]);
        const size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        uint32_t v = n == 1 ? lead : lead & (0x7F >> n);
        for (size_t k = 1; k < n && i + k < utf8.size(); ++k)
            v = v << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        values.push_back(v);
        i += n;
    }
    return values;
}

// Hex strings spell different bytes in the two compositions: UTF-8 bytes
// here, four UCS-4LE bytes per character there.  Each run of strings of one
// kind becomes the characters it spells, so both outputs can be compared.
std::string characters_spelled(const std::string &out, bool utf8)
{
    std::string result;
    size_t i = 0;
    const auto group_at = [&](size_t p, const char *prefix) {
        return out.compare(p, 4, prefix) == 0 && p + 6 <= out.size() && isxdigit(out[p + 4]) && isxdigit(out[p + 5]);
    };
    while (i < out.size()) {
        const char *prefix = group_at(i, "NI--") ? "NI--" : group_at(i, "IL--") ? "IL--" : nullptr;
        if (prefix == nullptr) {
            result.push_back(out[i++]);
            continue;
        }
        std::string bytes;
        while (group_at(i, prefix)) {
            bytes.push_back(static_cast<char>(std::stoi(out.substr(i + 4, 2), nullptr, 16)));
            i += 6;
        }
        result += std::string("<") + prefix;
        if (utf8) {
            for (uint32_t c : decoded(bytes))
                result += std::to_string(c) + " ";
        } else {
            for (size_t k = 0; k + 4 <= bytes.size(); k += 4)
                result += std::to_string(static_cast<unsigned char>(bytes[k]) |
                                         static_cast<unsigned char>(bytes[k + 1]) << 8 |
                                         static_cast<unsigned char>(bytes[k + 2]) << 16 |
                                         static_cast<uint32_t>(static_cast<unsigned char>(bytes[k + 3])) << 24) +
                          " ";
        }
        result += ">";
    }
    return result;
}

// What a one-shot conversion made of a whole input: whether it failed (its
// result counts source bytes, which differ), whether it used the input up
// (it stops in front of a NUL) and its output.
std::tuple<bool, bool, std::string> one_shot(Module &m, uint32_t flags, const std::string &in)
{
    GuardedBuffer src(in.size()), dst(in.size() * 24 + 64);
    memcpy(src.data(), in.data(), in.size());
    size_t il = in.size(), ol = dst.size();
    const size_t r = m.icv_iconvstr(src.data(), &il, dst.data(), &ol, static_cast<int>(flags));
    return {r == CALL_FAILED, il == 0, std::string(dst.data(), dst.size() - ol)};
}

// Well-formed UTF-8 text from pieces that meet every path of the loop.
std::string well_formed_text(std::mt19937 &rng, size_t pieces, bool with_hex_text)
{
    static const uint32_t chars[] = {
        'A',    'z',    ' ',    '\n',    '0',      '9',    'F',    0,      0x0E,   0x0F,
        0x1B,   0xE9,   0xAC00, 0xAC02,  0xB098,   0xD7A3, 0x4E00, 0x3400, 0x3131, 0xFEFF,
        0xFFFE, 0xFFFD, 0x20AC, 0x1F600, 0x10FFFF, 0xE000, 0x00A1, 0x2606, 0x7FF,  0x800,
    };
    static const char *const hex_text[] = {"NI--", "IL--", "NI--4", "IL--E", "-", "NI--41", "IL--C3IL--A9", "NI"};
    std::uniform_int_distribution<size_t> pick(0, std::size(chars) - 1), pick_hex(0, std::size(hex_text) - 1),
        coin(0, 5);
    std::string s;
    for (size_t i = 0; i < pieces; ++i) {
        if (with_hex_text && coin(rng) == 0)
            s += hex_text[pick_hex(rng)];
        else
            s += utf8_of(chars[pick(rng)]);
    }
    return s;
}

TEST(Utf8Equivalence, SameOutputAsUcs4ForTheSameCharacters)
{
    std::mt19937 rng(2026);
    std::uniform_int_distribution<uint32_t> flag_bits(0, 511);
    const uint32_t bits[] = {CONV_NUL_SKIP,    CONV_ILLEGAL_SUBSTITUTE, CONV_ILLEGAL_DROP,
                             CONV_ILLEGAL_HEX, CONV_ILLEGAL_UNHEX,      CONV_NON_ID_DROP,
                             CONV_NON_ID_HEX,  CONV_NON_ID_UNHEX,       CONV_NON_ID_TRANSLIT};
    for (int round = 0; round < 3000; ++round) {
        const uint32_t pick = flag_bits(rng);
        uint32_t flags = 0;
        for (size_t b = 0; b < std::size(bits); ++b)
            if (pick & (1u << b))
                flags |= bits[b];
        // Literal hex-string text is left out where hex strings are written,
        // so that every string in the output is one the engine wrote.
        const std::string text = well_formed_text(rng, 1 + round % 30, (flags & HEX_FLAGS) == 0);
        SCOPED_TRACE(hex_bytes(text) + " flags " + std::to_string(flags));
        const Converted ref = convert_once(ucs4_forward(), flags, ucs4(text));
        const Converted one = convert_once(utf8_forward(), flags, text);
        const Converted cut = convert_cut(utf8_forward(), flags, text, rng);
        ASSERT_EQ(one.err, ref.err);
        ASSERT_EQ(cut.err, ref.err);
        if (flags & HEX_FLAGS) {
            ASSERT_EQ(characters_spelled(one.out, true), characters_spelled(ref.out, false));
        } else {
            ASSERT_EQ(one.out, ref.out);
        }
        ASSERT_EQ(cut.out, one.out);
        ASSERT_EQ(one_shot(utf8_forward(), flags, text), one_shot(ucs4_forward(), flags, ucs4(text)));
    }
}

// ---- the byte-exact round trip --------------------------------------------------

// Forward with hex strings for everything that is not KS X 1001 or ASCII:
// 7-bit ISO-2022-KR that the C library reads; back with both restore flags.
void expect_round_trip(const std::string &original, std::mt19937 &rng)
{
    const Converted there = convert_cut(utf8_forward(), HEX_FLAGS, original, rng);
    ASSERT_EQ(there.err, 0);
    ASSERT_EQ(there.consumed, original.size());
    for (unsigned char b : there.out)
        ASSERT_LT(b, 0x80) << hex_bytes(original);
    EXPECT_EQ(convert_once(utf8_forward(), HEX_FLAGS, original).out, there.out);
    glibc_convert(there.out, "ISO-2022-KR", "UTF-8");

    const Converted back = convert_cut(utf8_reverse(), UNHEX_FLAGS, there.out, rng);
    ASSERT_EQ(back.err, 0);
    ASSERT_EQ(hex_bytes(back.out), hex_bytes(original));
}

// What a text may not hold for its bytes to come back: literal hex-string
// prefixes, U+FEFF (read as no character), the second place of the Hangul
// syllables at U+3400 (written as the syllable's code), and a character cut
// by the end of the input (left to the caller).
std::string without_exceptions(std::string s)
{
    for (size_t p = 0; p < s.size(); ++p) {
        const auto b = [&](size_t k) { return p + k < s.size() ? static_cast<unsigned char>(s[p + k]) : 0; };
        if (b(0) == '-')
            s[p] = '_';
        if (b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF)
            s[p] = 'x';
        if (b(0) == 0xE3 && b(1) >= 0x90 && b(1) <= 0xB4)
            s[p] = 'x';
    }
    return s + "\n";
}

TEST(Utf8RoundTrip, RandomBytes)
{
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> any(0, 255);
    for (int round = 0; round < 300; ++round) {
        std::string raw;
        if (round % 2 == 0) {
            raw.resize(1 + round % 64);
            for (char &c : raw)
                c = static_cast<char>(any(rng));
        } else {
            raw = utf8ish_bytes(rng, 1 + round % 64) + well_formed_text(rng, round % 8, false);
        }
        expect_round_trip(without_exceptions(raw), rng);
    }
}

TEST(Utf8RoundTrip, KoreanTextWithInvalidSequences)
{
    std::ifstream f(ICV_SOURCE_DIR "/samples/korean.txt", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(text.empty());
    std::mt19937 rng(1001);
    expect_round_trip(text, rng);
    // A Hangul syllable cut short, an overlong slash, a surrogate, a stray
    // continuation byte, Latin-1 bytes, a value above U+10FFFF and NUL.
    const std::string damage[] = {"\xEA\xB0", "\xC0\xAF",         "\xED\xA0\x80",      "\x80",
                                  "caf\xE9",  "\xF4\x90\x80\x80", std::string(1, '\0')};
    std::uniform_int_distribution<size_t> where(0, text.size());
    for (int round = 0; round < 40; ++round) {
        std::string damaged = text;
        for (int k = 0; k < 1 + round % 5; ++k)
            damaged.insert(where(rng), damage[static_cast<size_t>(round + k) % std::size(damage)]);
        expect_round_trip(damaged, rng);
    }
}

} // namespace
