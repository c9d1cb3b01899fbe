// SPDX-License-Identifier: MIT
// The module's entry points as a host drives them, through the built shared
// object: the life of a descriptor, control requests, one-shot conversion,
// and the dynamic symbol table of both compositions.
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "call_result.h"
#include "descriptor.h"
#include "guarded_buffer.h"
#include "iso2022kr_bytes.h"
#include "module.h"
#include "oracles.h"

namespace {

// Control requests as the host numbers them.
enum host_request : int {
    // Requests 1 to 7 are answered; 0 and 8 sit just outside that range and must both come back as
    // ENOTSUP.
    REQ_NONE = 0,
    REQ_GET_FLAGS = 1,
    REQ_GET_DROP = 2,
    REQ_GET_TRANSLIT = 3,
    REQ_SET_FLAGS = 4,
    REQ_SET_DROP = 5,
    REQ_SET_TRANSLIT = 6,
    REQ_GET_REPORT = 7,
    REQ_FIRST_UNKNOWN = 8,
};

// Module with UCS-4LE as its source encoding and ISO-2022-KR as its target. Tests that need the
// opposite direction call reverse_module() instead.
Module &forward() { return Module::get(); }

// Copies each char32_t into a uint32_t because ucs4le takes a vector, so every character becomes
// four input bytes and byte counts in the tests are multiples of 4.
std::string ucs4le_text(const std::u32string &text) { return ucs4le(std::vector<uint32_t>(text.begin(), text.end())); }

// One conversion call over the whole input, then a flush, with ample room.
CallResult convert(void *cd, std::string in)
{
    Module &m = forward();
    // Gives each 4-byte character 32 bytes of output. The hex form is the longest result used
    // here, 24 bytes for one character, and the extra 16 leave space for the flush even when the
    // input is empty.
    std::vector<char> area(in.size() * 8 + 16);
    char *ip = in.data();
    size_t il = in.size();
    char *op = area.data();
    size_t ol = area.size();
    errno = 0;
    CallResult o;
    o.ret = m.icv_iconv(cd, &ip, &il, &op, &ol);
    // errno is kept only on failure, so results of successful calls compare equal whatever errno
    // holds.
    o.err = o.failed() ? errno : 0;
    o.in_left = il;
    // The flush runs even after a failed conversion, so an expected output includes the closing SI
    // if the text stopped in Korean. It also returns the descriptor to its initial shift state,
    // which lets a test call convert repeatedly on one descriptor. It comes after in_left is
    // stored and does not affect it.
    EXPECT_EQ(m.icv_iconv(cd, nullptr, nullptr, &op, &ol), 0u);
    // op has been advanced by both calls, so this takes the converted text and the flush bytes
    // together.
    o.out.assign(area.data(), op);
    return o;
}

// _icv_iconvstr on an input and an output area of exactly out_size bytes,
// both followed by an inaccessible page.
CallResult one_shot(const std::string &input, int flags, size_t out_size, bool null_input = false)
{
    GuardedBuffer in(input);
    GuardedBuffer out(out_size);
    // The length stays at the real input size even when a null address is passed, so the
    // null_input case can check that it is left unchanged at 4.
    size_t il = input.size();
    size_t ol = out_size;
    errno = 0;
    CallResult o;
    o.ret = forward().icv_iconvstr(null_input ? nullptr : in.data(), &il, out.data(), &ol, flags);
    o.err = o.failed() ? errno : 0;
    o.in_left = il;
    EXPECT_LE(ol, out_size);
    // ol counts down the room that remains, so the difference is the number of bytes the call
    // claims to have written. The bytes after that point must still hold the buffer's original
    // fill.
    const size_t written = out_size - ol;
    o.out = out.contents(written);
    EXPECT_TRUE(out.untouched_from(written)) << "written past the reported length";
    return o;
}

// ---------------------------------------------------------------------------
// Descriptor lifecycle

TEST(Lifecycle, LibVersionIsOne)
{
    EXPECT_EQ(*forward().lib_version, 1);
    EXPECT_EQ(*reverse_module().lib_version, 1);
}

// One way of opening a descriptor and the flags word it must then hold. When attr is false, flags
// and reserved_given have no effect on the call.
struct OpenCase {
    const char *name;
    bool reverse_module;
    bool attr;           // through _icv_open_attr
    int flags;           // its flags word
    bool reserved_given; // a non-null second argument, which is not used
    uint32_t conv_flags; // expected in the descriptor
};

// googletest finds this overload by the parameter's type and prints the case name in failure
// messages in place of a byte dump. The other PrintTo functions below serve the same end.
void PrintTo(const OpenCase &c, std::ostream *os) { *os << c.name; }

class FreshDescriptor : public testing::TestWithParam<OpenCase> {};

TEST_P(FreshDescriptor, HoldsTheEncodingsAndOtherwiseZero)
{
    const OpenCase &c = GetParam();
    Module &m = c.reverse_module ? reverse_module() : forward();
    int unused = 0;
    void *reserved = c.reserved_given ? &unused : nullptr;
    // The descriptor is handed the module that opened it; in the reverse cases that is not the
    // forward module.
    Descriptor d(c.attr ? m.icv_open_attr(c.flags, reserved) : m.icv_open(), m);
    const conv_state *st = d.st();

    EXPECT_EQ(st->conv_flags, c.conv_flags);
    EXPECT_EQ(st->from_enc, c.reverse_module ? m.iso2022kr : m.ucs4le);
    EXPECT_EQ(st->to_enc, c.reverse_module ? m.ucs4le : m.iso2022kr);
    // Both encodings must have their own state as soon as the descriptor is opened, before any
    // conversion call.
    EXPECT_NE(st->from_enc_udata, nullptr);
    EXPECT_NE(st->to_enc_udata, nullptr);
    EXPECT_EQ(st->_errno, 0);
    EXPECT_EQ(st->non_id_len, 0u);
    EXPECT_EQ(st->from_wchar, 0);
    EXPECT_EQ(st->to_wchar, 0);
    EXPECT_EQ(st->ctl_report, 0);
    EXPECT_EQ(st->hex_restored, 0);
    EXPECT_EQ(st->inc_to_inc, nullptr);
    EXPECT_EQ(st->via_iconvstr, 0);
    EXPECT_EQ(st->comp_mode, 0);
    EXPECT_EQ(st->comp_table, nullptr);
    EXPECT_EQ(st->comp_table_len, 0u);
    EXPECT_EQ(st->comp_buf_len, 0u);
    EXPECT_EQ(st->restore_buf_len, 0u);
    EXPECT_EQ(st->raw_bytes_len, 0u);
    // A value-initialized conv_state supplies zeroed arrays to compare with. The whole arrays are
    // checked, not just the parts covered by the length fields, which are zero at this point.
    const conv_state zero{};
    EXPECT_EQ(std::memcmp(st->comp_buf, zero.comp_buf, sizeof zero.comp_buf), 0);
    EXPECT_EQ(std::memcmp(st->restore_buf, zero.restore_buf, sizeof zero.restore_buf), 0);
    EXPECT_EQ(std::memcmp(st->raw_bytes, zero.raw_bytes, sizeof zero.raw_bytes), 0);
    // The transliteration module is loaded when it is installed.
    EXPECT_EQ(st->translit_handle != nullptr, access(ICV_TRANSLIT_PATH, F_OK) == 0);
    // Handle and function are either both set or both null.
    EXPECT_EQ(st->translit_fn != nullptr, st->translit_handle != nullptr);
}

// The flags word must be stored bit for bit, undefined bits included: INT_MIN becomes 0x80000000
// and -1 becomes 0xFFFFFFFF. A plain open stores 0.
INSTANTIATE_TEST_SUITE_P(
    Opens, FreshDescriptor,
    testing::Values(OpenCase{"open", false, false, 0, false, 0}, OpenCase{"open_attr_0", false, true, 0, false, 0},
                    OpenCase{"open_attr_undefined_bit", false, true, 0x8003, false, 0x8003},
                    OpenCase{"open_attr_top_bit", false, true, INT_MIN, false, 0x80000000},
                    OpenCase{"open_attr_all_bits_second_arg_ignored", false, true, -1, true, 0xFFFFFFFF},
                    OpenCase{"reverse_open", true, false, 0, false, 0},
                    OpenCase{"reverse_open_attr", true, true, 0x4900, false, 0x4900}),
    [](const auto &info) { return std::string(info.param.name); });

// Texts whose conversion depends on the flags: NUL, a non-identical
// character, a surrogate, Korean text.
const std::vector<std::vector<uint32_t>> FLAG_PROBES = {
    {0x41, 0x00, 0x42},
    {0xAC00, 0xE9, 0x1F600, 0x41},
    {0x41, 0xD800, 0x42},
    {0xD55C, 0xAD6D, 0xC5B4, 0x20, 0x41},
};

// Compares return value, errno, input left and output bytes at once. Each text gets two new
// descriptors, so no state carries over from the previous one.
TEST(Lifecycle, OpenAttrWithZeroBehavesAsOpen)
{
    Module &m = forward();
    for (const auto &text : FLAG_PROBES) {
        Descriptor plain(m.icv_open());
        Descriptor attr(m.icv_open_attr(0, nullptr));
        EXPECT_EQ(convert(attr.cd(), ucs4le(text)), convert(plain.cd(), ucs4le(text)));
    }
}

TEST(Lifecycle, UndefinedFlagBitsChangeNothing)
{
    Module &m = forward();
    // Each base value is tried alone and again with 0x8000 and 0x80000000 added. The bits must
    // reach the module but alter no result, so 0x3 and 0x80008003 have to convert alike.
    for (uint32_t defined : {0x0u, 0x3u, 0x900u, 0x1000u}) {
        for (const auto &text : FLAG_PROBES) {
            Descriptor plain(m.icv_open_attr(static_cast<int>(defined), nullptr));
            Descriptor extra(m.icv_open_attr(static_cast<int>(defined | 0x8000u | 0x80000000u), nullptr));
            EXPECT_EQ(convert(extra.cd(), ucs4le(text)), convert(plain.cd(), ucs4le(text)))
                << "flags 0x" << std::hex << defined;
        }
    }
}

// A flags word given at open, a text, and the result of convert, whose output already includes the
// flush.
struct AttrCase {
    const char *name;
    int flags;
    std::vector<uint32_t> text;
    CallResult expected;
};

void PrintTo(const AttrCase &c, std::ostream *os) { *os << c.name; }

class OpenAttrFlags : public testing::TestWithParam<AttrCase> {};

TEST_P(OpenAttrFlags, ActInOrdinaryConversion)
{
    const AttrCase &c = GetParam();
    Descriptor d(forward().icv_open_attr(c.flags, nullptr));
    EXPECT_EQ(convert(d.cd(), ucs4le(c.text)), c.expected);
}

// Counts are in input bytes. In surrogate_fails the call stops at the third of four characters,
// leaving the surrogate and B, 8 bytes. In drop_both_kinds only the dropped E9 adds its 4 bytes to
// the return value; the dropped surrogate adds nothing. Outputs holding a NUL are built with an
// explicit length, since a plain literal would end at it.
INSTANTIATE_TEST_SUITE_P(
    Flags, OpenAttrFlags,
    testing::Values(
        // 0x1 matters only in one-shot conversion; 0x2 substitutes the surrogate.
        AttrCase{"nul_written_surrogate_substituted",
                 0x8003,
                 {0x41, 0x00, 0xD800, 0x42},
                 {0, 0, 0, std::string("A\0?B", 4)}},
        AttrCase{
            "surrogate_fails", 0x8000, {0x41, 0x00, 0xD800, 0x42}, {CALL_FAILED, EILSEQ, 8, std::string("A\0", 2)}},
        AttrCase{"drop_both_kinds",
                 0x900,
                 {0x41, 0xE9, 0xD800, 0xAC00},
                 {4, 0, 0, "A" + KR_DESIGNATION + KR_SO + KR_GA + KR_SI}}),
    [](const auto &info) { return std::string(info.param.name); });

// Only errno is checked here, so it is cleared first to show that the call itself set it.
TEST(Lifecycle, CloseNullSetsEbadf)
{
    errno = 0;
    forward().icv_close(nullptr);
    EXPECT_EQ(errno, EBADF);
}

// A null descriptor is refused before anything is consumed or written, so all four in-out
// arguments must keep their values. The second call has the all-null form of a reset and must be
// refused in the same way.
TEST(Lifecycle, IconvNullDescriptorSetsEbadf)
{
    Module &m = forward();
    std::string in = ucs4le({0x41});
    char out[8] = {};
    char *ip = in.data();
    char *op = out;
    size_t il = in.size();
    size_t ol = sizeof out;
    errno = 0;
    EXPECT_EQ(m.icv_iconv(nullptr, &ip, &il, &op, &ol), CALL_FAILED);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(ip, in.data());
    EXPECT_EQ(il, 4u);
    EXPECT_EQ(op, out);
    EXPECT_EQ(ol, sizeof out);

    errno = 0;
    EXPECT_EQ(m.icv_iconv(nullptr, nullptr, nullptr, nullptr, nullptr), CALL_FAILED);
    EXPECT_EQ(errno, EBADF);
}

TEST(Lifecycle, RoadOfOneRequest)
{
    Module &m = forward();
    Descriptor d(m.icv_open());
    // The explicit length keeps the embedded NUL bytes: 41 00 00 00 is A and 00 AC 00 00 is
    // U+AC00, both little-endian.
    GuardedBuffer in(std::string("\x41\x00\x00\x00\x00\xAC\x00\x00", 8));
    // Eight bytes is an exact fit: 1 for A, 4 for the designation, 1 for SO and 2 for the Korean
    // character. The closing SI is not part of this call, which therefore succeeds with no room
    // left.
    GuardedBuffer out(8);
    char *ip = in.data();
    size_t il = 8;
    char *op = out.data();
    size_t ol = 8;
    EXPECT_EQ(m.icv_iconv(d.cd(), &ip, &il, &op, &ol), 0u);
    EXPECT_EQ(ip, in.data() + 8);
    EXPECT_EQ(il, 0u);
    EXPECT_EQ(op, out.data() + 8);
    EXPECT_EQ(ol, 0u);
    EXPECT_EQ(hex_bytes(out.contents(8)), "41 1B 24 29 43 0E 30 21");

    // The flush owes exactly one byte, the SI (0F) that leaves Korean mode, so a one-byte area has
    // to be enough.
    GuardedBuffer tail(1);
    op = tail.data();
    ol = 1;
    EXPECT_EQ(m.icv_iconv(d.cd(), nullptr, nullptr, &op, &ol), 0u);
    EXPECT_EQ(ol, 0u);
    EXPECT_EQ(hex_bytes(tail.contents(1)), "0F");

    // The flush forgot the designation: the next KS X 1001 character repeats it.
    EXPECT_EQ(convert(d.cd(), ucs4le({0xAC00})), (CallResult{0, 0, 0, KR_DESIGNATION + KR_SO + KR_GA + KR_SI}));
}

// The way a host drives a stream: the input arrives in two pieces split at
// `split` (an incomplete character at the end of the first piece is offered
// again with the rest), and the first call gets `first_room` bytes of output.
// Each call sees exactly the bytes offered and the room given.
std::string host_stream(const std::string &in, size_t split, size_t first_room)
{
    Module &m = forward();
    Descriptor d(m.icv_open());
    const size_t ample = in.size() * 8 + 16;
    std::string out;
    // pos is the number of input bytes consumed so far and offered is the end of the input shown
    // to the module; each call sees the range between them.
    size_t pos = 0;
    size_t offered = split;
    size_t room = first_room;
    for (int calls = 0; pos < in.size() || offered < in.size(); ++calls) {
        // Bounds the loop, so a module that neither consumes input nor reports a final error fails
        // the test instead of hanging it.
        if (calls > 100) {
            ADD_FAILURE() << "no progress";
            break;
        }
        // Starts at the first unconsumed byte, so an incomplete character is presented again from
        // its beginning. With a split at 6, the first call consumes 4 bytes and the second piece
        // starts at offset 4, not 6.
        GuardedBuffer piece(in.substr(pos, offered - pos));
        GuardedBuffer area(room);
        char *ip = piece.data();
        size_t il = offered - pos;
        char *op = area.data();
        size_t ol = room;
        errno = 0;
        const size_t r = m.icv_iconv(d.cd(), &ip, &il, &op, &ol);
        const int err = errno;
        // Output is collected before the result is examined, because a call that fails has still
        // written the characters it completed.
        out.append(area.data(), op);
        pos += static_cast<size_t>(ip - piece.data());
        // The advanced pointer and the reduced length must describe the same position.
        EXPECT_EQ(pos + il, offered);
        room = ample;
        // Running out of room is the expected outcome of a small first_room. The same input range
        // is retried with ample room and offered does not move.
        if (r == CALL_FAILED && err == E2BIG)
            continue;
        // EINVAL stands for an incomplete character at the end of the piece, which is normal in
        // the middle of a stream; any other error ends the run.
        if (r == CALL_FAILED && err != EINVAL) {
            ADD_FAILURE() << "errno " << err << " at byte " << pos;
            break;
        }
        // Once the whole input has been offered, nothing can complete a partial character, so
        // EINVAL is acceptable only while bytes are still held back.
        EXPECT_TRUE(r != CALL_FAILED || offered < in.size()) << "EINVAL on the whole input";
        offered = in.size();
    }
    // The final flush belongs to the stream's output, which makes the result comparable with that
    // of convert.
    std::vector<char> area(ample);
    char *op = area.data();
    size_t ol = ample;
    EXPECT_EQ(m.icv_iconv(d.cd(), nullptr, nullptr, &op, &ol), 0u);
    out.append(area.data(), op);
    return out;
}

// Mixes Korean, ASCII and two characters that the target set lacks, so splits fall inside
// characters as well as around shifts and substitutions.
const std::u32string KOREAN = U"한국어 ISO-2022-KR 텍스트: 가나다, café 😀!";

TEST(Streaming, InputSplitAtEveryOffset)
{
    const std::string in = ucs4le_text(KOREAN);
    Descriptor d(forward().icv_open());
    const CallResult whole = convert(d.cd(), in);
    // The return value counts input bytes of characters that could not be represented, 4 for each
    // of the two.
    ASSERT_EQ(whole.ret, 8u); // é and the emoji
    // Both ends are included: split 0 makes the first call with no input at all, and the last
    // split offers everything at once. Offsets that are not multiples of 4 cut a character and go
    // through the EINVAL path.
    for (size_t split = 0; split <= in.size(); ++split)
        EXPECT_EQ(hex_bytes(host_stream(in, split, in.size() * 8)), hex_bytes(whole.out)) << "split " << split;
}

TEST(Streaming, OutputSplitAtEveryOffset)
{
    const std::string in = ucs4le_text(KOREAN);
    Descriptor d(forward().icv_open());
    const CallResult whole = convert(d.cd(), in);
    // Each size below the full length stops the first call at another point of the output. The
    // joined pieces must still match, so no shift or designation may be lost or written twice when
    // the call is resumed.
    for (size_t room = 0; room <= whole.out.size(); ++room)
        EXPECT_EQ(hex_bytes(host_stream(in, in.size(), room)), hex_bytes(whole.out)) << "room " << room;
}

// ---------------------------------------------------------------------------
// Control requests

struct CtlCase {
    const char *name;
    uint32_t initial; // flags given to _icv_open_attr
    int request;
    int32_t arg;
    int result;
    int err; // errno afterwards; 0: left alone
    uint32_t flags_after;
    // A get request overwrites the argument with its answer; set requests and unknown requests
    // leave it as it was.
    int32_t arg_after;
};

void PrintTo(const CtlCase &c, std::ostream *os) { *os << c.name; }

class Control : public testing::TestWithParam<CtlCase> {};

TEST_P(Control, Request)
{
    const CtlCase &c = GetParam();
    Module &m = forward();
    Descriptor d(m.icv_open_attr(static_cast<int>(c.initial), nullptr));
    // Get requests write through the pointer, so they are given a copy of the case's value.
    int32_t arg = c.arg;
    errno = 0;
    EXPECT_EQ(m.icv_iconvctl(d.cd(), c.request, &arg), c.result);
    EXPECT_EQ(errno, c.err);
    EXPECT_EQ(d.st()->conv_flags, c.flags_after);
    EXPECT_EQ(arg, c.arg_after);
}

// Differs from every answer expected in the get cases, so a request that succeeds without storing
// its answer is noticed.
const int32_t ANY = 77;

// Drop covers the two bits 0x100 and 0x800: reading it gives 1 if either is set, setting it turns
// on both and clearing it removes both. Thus 0x4001 becomes 0x4901, and 0x8100 becomes 0x8000.
// Translit is the single bit 0x4000, so clearing it turns 0x4903 into 0x0903. An argument counts
// as on when it is nonzero, negative values included.
INSTANTIATE_TEST_SUITE_P(
    Requests, Control,
    testing::Values(
        CtlCase{"get_flags_fresh", 0, REQ_GET_FLAGS, ANY, 0, 0, 0, 0},
        CtlCase{"get_drop_fresh", 0, REQ_GET_DROP, ANY, 0, 0, 0, 0},
        CtlCase{"get_translit_fresh", 0, REQ_GET_TRANSLIT, ANY, 0, 0, 0, 0},
        CtlCase{"get_report_fresh", 0, REQ_GET_REPORT, ANY, 0, 0, 0, 0},
        CtlCase{"get_report_whatever_flags", 0xFFFFFFFF, REQ_GET_REPORT, ANY, 0, 0, 0xFFFFFFFF, 0},
        CtlCase{"get_flags_undefined_bit", 0x8003, REQ_GET_FLAGS, ANY, 0, 0, 0x8003, 0x8003},
        CtlCase{"get_flags_all_bits", 0xFFFFFFFF, REQ_GET_FLAGS, ANY, 0, 0, 0xFFFFFFFF, -1},
        CtlCase{"get_drop_both", 0x900, REQ_GET_DROP, ANY, 0, 0, 0x900, 1},
        CtlCase{"get_drop_illegal_only", 0x100, REQ_GET_DROP, ANY, 0, 0, 0x100, 1},
        CtlCase{"get_drop_non_id_only", 0x800, REQ_GET_DROP, ANY, 0, 0, 0x800, 1},
        CtlCase{"get_drop_all_other_bits", 0xFFFFF6FF, REQ_GET_DROP, ANY, 0, 0, 0xFFFFF6FF, 0},
        CtlCase{"get_translit_set", 0x4000, REQ_GET_TRANSLIT, ANY, 0, 0, 0x4000, 1},
        CtlCase{"get_translit_all_other_bits", 0xFFFFBFFF, REQ_GET_TRANSLIT, ANY, 0, 0, 0xFFFFBFFF, 0},
        CtlCase{"set_flags", 0x1234, REQ_SET_FLAGS, 0x2400, 0, 0, 0x2400, 0x2400},
        CtlCase{"set_flags_all_bits", 0, REQ_SET_FLAGS, -1, 0, 0, 0xFFFFFFFF, -1},
        CtlCase{"set_flags_zero", 0xFFFFFFFF, REQ_SET_FLAGS, 0, 0, 0, 0, 0},
        CtlCase{"set_drop_on", 0x4001, REQ_SET_DROP, 1, 0, 0, 0x4901, 1},
        CtlCase{"set_drop_any_nonzero", 0, REQ_SET_DROP, -5, 0, 0, 0x900, -5},
        CtlCase{"set_drop_off", 0x4900, REQ_SET_DROP, 0, 0, 0, 0x4000, 0},
        CtlCase{"set_drop_off_one_bit_set", 0x8100, REQ_SET_DROP, 0, 0, 0, 0x8000, 0},
        CtlCase{"set_translit_on", 0, REQ_SET_TRANSLIT, 7, 0, 0, 0x4000, 7},
        CtlCase{"set_translit_on_again", 0x4903, REQ_SET_TRANSLIT, 1, 0, 0, 0x4903, 1},
        CtlCase{"set_translit_off", 0x4903, REQ_SET_TRANSLIT, 0, 0, 0, 0x0903, 0},
        CtlCase{"request_0", 0x4903, REQ_NONE, 55, -1, ENOTSUP, 0x4903, 55},
        CtlCase{"request_8", 0x4903, REQ_FIRST_UNKNOWN, 55, -1, ENOTSUP, 0x4903, 55},
        CtlCase{"request_100", 0x4903, 100, 55, -1, ENOTSUP, 0x4903, 55},
        CtlCase{"request_minus_1", 0x4903, -1, 55, -1, ENOTSUP, 0x4903, 55},
        CtlCase{"request_int_min", 0x4903, INT_MIN, 55, -1, ENOTSUP, 0x4903, 55}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Control, SetRequestsFollowedByGetRequests)
{
    Module &m = forward();
    Descriptor d(m.icv_open());
    int32_t v = 1;
    ASSERT_EQ(m.icv_iconvctl(d.cd(), REQ_SET_DROP, &v), 0);
    ASSERT_EQ(m.icv_iconvctl(d.cd(), REQ_GET_FLAGS, &v), 0);
    EXPECT_EQ(v, 0x900);
    ASSERT_EQ(m.icv_iconvctl(d.cd(), REQ_GET_DROP, &v), 0);
    EXPECT_EQ(v, 1);
    // Only the bit is stored, not the number, so setting 7 reads back as 1. The final flags,
    // 0x4900, show that this request left the drop bits in place.
    v = 7;
    ASSERT_EQ(m.icv_iconvctl(d.cd(), REQ_SET_TRANSLIT, &v), 0);
    ASSERT_EQ(m.icv_iconvctl(d.cd(), REQ_GET_TRANSLIT, &v), 0);
    EXPECT_EQ(v, 1);
    ASSERT_EQ(m.icv_iconvctl(d.cd(), REQ_GET_FLAGS, &v), 0);
    EXPECT_EQ(v, 0x4900);
}

// A single descriptor is used throughout, so each new setting must act on a descriptor that has
// already converted text, the first time with a failure.
TEST(Control, ChangesTakeEffectOnTheNextCall)
{
    Module &m = forward();
    Descriptor d(m.icv_open());
    const std::string text = ucs4le({0x41, 0xE9, 0xD800, 0x42});
    // E9 becomes a question mark, then the surrogate stops the call with itself and B unread, 8
    // bytes.
    EXPECT_EQ(convert(d.cd(), text), (CallResult{CALL_FAILED, EILSEQ, 8, "A?"}));

    int32_t v = 1;
    ASSERT_EQ(m.icv_iconvctl(d.cd(), REQ_SET_DROP, &v), 0);
    EXPECT_EQ(convert(d.cd(), text), (CallResult{4, 0, 0, "AB"}));

    v = CONV_ILLEGAL_SUBSTITUTE | CONV_NON_ID_HEX;
    ASSERT_EQ(m.icv_iconvctl(d.cd(), REQ_SET_FLAGS, &v), 0);
    // Hex output works on the input bytes: E9 00 00 00 gives four groups of six characters. The
    // surrogate becomes a question mark, and only E9 is counted in the return value.
    EXPECT_EQ(convert(d.cd(), text), (CallResult{4, 0, 0, "ANI--E9NI--00NI--00NI--00?B"}));

    // Restoring hex strings in the input.
    v = 0x2400;
    ASSERT_EQ(m.icv_iconvctl(d.cd(), REQ_SET_FLAGS, &v), 0);
    ASSERT_EQ(m.icv_iconvctl(d.cd(), REQ_GET_FLAGS, &v), 0);
    EXPECT_EQ(v, 0x2400);
    // Both prefixes are recognized: NI--41 turns back into byte 41, A, and IL--42 into byte 42, B.
    EXPECT_EQ(convert(d.cd(), ucs4le_text(U"xNI--41IL--42y")), (CallResult{0, 0, 0, "xABy"}));
}

// The null check comes before the request is looked at, so even an unsupported request with a null
// argument aborts instead of returning ENOTSUP. The statements run in a child process, which
// leaves the test itself alive. The pattern quotes the asserted expression, so renaming those
// parameters in the module changes the expected text.
TEST(ControlDeathTest, NullDescriptorOrArgumentStops)
{
    Module &m = forward();
    const char *message = "_icv_iconvctl: Assertion `cd != NULL && arg != NULL' failed";
    int32_t v = 0;
    EXPECT_DEATH(m.icv_iconvctl(nullptr, REQ_GET_FLAGS, &v), message);
    Descriptor d(m.icv_open());
    EXPECT_DEATH(m.icv_iconvctl(d.cd(), REQ_GET_FLAGS, nullptr), message);
    EXPECT_DEATH(m.icv_iconvctl(d.cd(), REQ_NONE, nullptr), message);
}

// ---------------------------------------------------------------------------
// One-shot string conversion

struct StrCase {
    const char *name;
    std::string input; // UCS-4LE bytes
    int flags;
    size_t out_size;
    CallResult expected;
    // Declared last and with a default, so that most cases can leave it out of their initializer.
    bool null_input = false;
};

void PrintTo(const StrCase &c, std::ostream *os) { *os << c.name; }

// More than the longest expected output needs, so cases using it never fail for lack of space.
const size_t ROOM = 64;

class OneShot : public testing::TestWithParam<StrCase> {};

TEST_P(OneShot, Converts)
{
    const StrCase &c = GetParam();
    const CallResult o = one_shot(c.input, c.flags, c.out_size, c.null_input);
    EXPECT_EQ(o, c.expected);
    // Only the bits 0x1 and 0x2 of the flag argument count.
    for (uint32_t extra : {0x900u, 0x4000u, 0x1000u, 0x200u, 0x2400u, 0x8000u, 0xFFFFFFFCu}) {
        const int flags = static_cast<int>(static_cast<uint32_t>(c.flags) | extra);
        // Compared with the first run instead of the table, so a wrong expectation is not reported
        // again for each extra value.
        EXPECT_EQ(one_shot(c.input, flags, c.out_size, c.null_input), o) << "extra bits 0x" << std::hex << extra;
    }
}

// Builds the input bytes of a case: cps({'A', 0xAC00}) is 41 00 00 00 00 AC 00 00.
std::string cps(const std::vector<uint32_t> &v) { return ucs4le(v); }

// One call also closes the Korean mode, with no separate flush. An unskipped NUL ends the
// conversion successfully and stays unread with what follows, hence 8 bytes left. A, the
// designation, SO and one Korean character take 8 bytes, so an area of 8 has no space for the
// closing SI and the call reports E2BIG, even with no input left. Two stray bytes at the end are
// an incomplete character: EINVAL with 2 left, or a single question mark when substitution is on.
INSTANTIATE_TEST_SUITE_P(
    Cases, OneShot,
    testing::Values(
        StrCase{"abc", cps({'a', 'b', 'c'}), 0, ROOM, {0, 0, 0, "abc"}},
        StrCase{"ks_last_ends_with_si",
                cps({'A', 0xAC00}),
                0,
                ROOM,
                {0, 0, 0, "A" + KR_DESIGNATION + KR_SO + KR_GA + KR_SI}},
        StrCase{"nul_ends_conversion",
                cps({'A', 0xAC00, 0, 'B'}),
                0,
                ROOM,
                {0, 0, 8, "A" + KR_DESIGNATION + KR_SO + KR_GA + KR_SI}},
        StrCase{"nul_skipped",
                cps({'A', 0xAC00, 0, 'B'}),
                CONV_NUL_SKIP,
                ROOM,
                {0, 0, 0, "A" + KR_DESIGNATION + KR_SO + KR_GA + KR_SI + "B"}},
        StrCase{"text_before_nul_fills_output",
                cps({'A', 0xAC00, 0, 'B'}),
                0,
                8,
                {CALL_FAILED, E2BIG, 8, "A" + KR_DESIGNATION + KR_SO + KR_GA}},
        StrCase{"stray_bytes_einval",
                cps({'A', 0xAC00}) + "\x30\x21",
                0,
                ROOM,
                {CALL_FAILED, EINVAL, 2, "A" + KR_DESIGNATION + KR_SO + KR_GA + KR_SI}},
        StrCase{"stray_bytes_substituted",
                cps({'A', 0xAC00}) + "\x30\x21",
                CONV_ILLEGAL_SUBSTITUTE,
                ROOM,
                {0, 0, 0, "A" + KR_DESIGNATION + KR_SO + KR_GA + KR_SI + "?"}},
        StrCase{"surrogate_eilseq", cps({'A', 0xD800, 'B'}), 0, ROOM, {CALL_FAILED, EILSEQ, 8, "A"}},
        StrCase{"surrogate_after_ks_eilseq_closed_by_si",
                cps({0xAC00, 0xDFFF, 'B'}),
                0,
                ROOM,
                {CALL_FAILED, EILSEQ, 8, KR_DESIGNATION + KR_SO + KR_GA + KR_SI}},
        StrCase{"surrogate_substituted", cps({'A', 0xD800, 'B'}), CONV_ILLEGAL_SUBSTITUTE, ROOM, {0, 0, 0, "A?B"}},
        StrCase{"e9_flags_0", cps({0xE9}), 0, ROOM, {4, 0, 0, "?"}},
        StrCase{"e9_nul_skip", cps({0xE9}), CONV_NUL_SKIP, ROOM, {4, 0, 0, "?"}},
        StrCase{"e9_substitute", cps({0xE9}), CONV_ILLEGAL_SUBSTITUTE, ROOM, {4, 0, 0, "?"}},
        StrCase{"e9_flags_3", cps({0xE9}), 3, ROOM, {4, 0, 0, "?"}},
        StrCase{"e9_non_id_drop", cps({0xE9}), CONV_NON_ID_DROP, ROOM, {4, 0, 0, "?"}},
        StrCase{"e9_non_id_hex", cps({0xE9}), CONV_NON_ID_HEX, ROOM, {4, 0, 0, "?"}},
        StrCase{"e9_translit", cps({0xE9}), CONV_NON_ID_TRANSLIT, ROOM, {4, 0, 0, "?"}},
        StrCase{"e9_all_bits", cps({0xE9}), -1, ROOM, {4, 0, 0, "?"}},
        StrCase{"non_identical_counted_in_bytes",
                cps({0xAC00, 0xE9, 0x1F600, 'A'}),
                0,
                ROOM,
                {8, 0, 0, KR_DESIGNATION + KR_SO + KR_GA + KR_SI + "??A"}},
        StrCase{"input_length_0", "", 0, ROOM, {0, 0, 0, ""}},
        StrCase{"null_input_address", cps({'A'}), 0, ROOM, {0, 0, 4, ""}, true},
        StrCase{"output_area_0", cps({'a'}), 0, 0, {CALL_FAILED, E2BIG, 4, ""}},
        StrCase{"output_too_small", cps({'A', 'B', 0xAC00}), 0, 5, {CALL_FAILED, E2BIG, 4, "AB"}},
        StrCase{"closing_si_does_not_fit",
                cps({'A', 0xAC00}),
                0,
                8,
                {CALL_FAILED, E2BIG, 0, "A" + KR_DESIGNATION + KR_SO + KR_GA}}),
    [](const auto &info) { return std::string(info.param.name); });

const std::u32string KOREAN_SENTENCE = U"대한민국의 수도는 서울이다. ISO-2022-KR 인코딩을 시험한다.";

TEST(OneShot, KoreanTextMatchesGlibc)
{
    // glibc puts the designation at the head of its output; the module puts it
    // before the first KS X 1001 character, which here is the first character.
    const std::string in = ucs4le_text(KOREAN_SENTENCE);
    // Twice the input size is 8 bytes per character, enough for the worst one: 4 for the
    // designation, 1 for SO, 2 for the character and 1 for SI.
    const CallResult o = one_shot(in, 0, in.size() * 2);
    EXPECT_EQ(o.ret, 0u);
    EXPECT_EQ(o.in_left, 0u);
    EXPECT_EQ(hex_bytes(o.out), hex_bytes(glibc_convert(in, "UCS-4LE", "ISO-2022-KR")));
}

// With every output size, the call either succeeds with the whole text or
// fails with E2BIG after the longest run of whole characters that fits.
class EveryOutputSize : public testing::TestWithParam<std::u32string> {};

TEST_P(EveryOutputSize, LongestRunOfWholeCharacters)
{
    const std::string in = ucs4le_text(GetParam());
    const CallResult whole = one_shot(in, 0, in.size() * 2);
    // The texts must be fully representable, since later comparisons expect plain converted text.
    ASSERT_EQ(whole.ret, 0u);
    // A call stopped by E2BIG leaves out the closing SI, while a complete call on the same
    // characters adds it. Removing it makes the two outputs comparable.
    const auto without_si = [](std::string s) {
        if (!s.empty() && s.back() == KR_SI[0])
            s.pop_back();
        return s;
    };
    // Goes one byte past the full length to check that spare room changes nothing.
    for (size_t size = 0; size <= whole.out.size() + 1; ++size) {
        SCOPED_TRACE("output size " + std::to_string(size));
        const CallResult o = one_shot(in, 0, size);
        if (size >= whole.out.size()) {
            EXPECT_EQ(o, whole);
            continue;
        }
        EXPECT_EQ(o.ret, CALL_FAILED);
        EXPECT_EQ(o.err, E2BIG);
        EXPECT_EQ(whole.out.compare(0, o.out.size(), o.out), 0) << "not a prefix";
        const size_t done = in.size() - o.in_left;
        // Must hold before the prefixes below are cut, as they are taken at character boundaries.
        ASSERT_EQ(done % 4, 0u);
        // All characters fitted and only the final SI did not, which is possible when the text
        // ends in Korean.
        if (o.in_left == 0) {
            EXPECT_EQ(o.out + KR_SI, whole.out);
            continue;
        }
        // Converts just the consumed characters in ample room; the short call must have produced
        // the same bytes.
        EXPECT_EQ(o.out, without_si(one_shot(in.substr(0, done), 0, in.size() * 2).out));
        // Adds one more character, which exists because some input is left. Its output must exceed
        // the area, or the call stopped too early.
        EXPECT_GT(without_si(one_shot(in.substr(0, done + 4), 0, in.size() * 2).out).size(), size)
            << "the next character would have fitted";
    }
}

// Names come from the index, because the Korean texts themselves are not usable as test names.
INSTANTIATE_TEST_SUITE_P(Texts, EveryOutputSize, testing::Values(KOREAN_SENTENCE, U"ISO-2022-KR: 서울특별시 종로구"),
                         [](const auto &info) { return info.index == 0 ? "ending_in_ascii" : "ending_in_hangul"; });

// ---------------------------------------------------------------------------
// The dynamic symbol table of the built modules

struct DynSymbol {
    unsigned type;
    uint64_t size;
    // Flags of the section that holds the symbol, or 0 if its index refers to no ordinary section.
    uint64_t section_flags;
};

template <class T> T read_at(const std::vector<char> &file, uint64_t offset)
{
    // The offset is compared first so that the subtraction cannot wrap; adding the size to a huge
    // offset could overflow and pass the check.
    if (offset > file.size() || file.size() - offset < sizeof(T))
        throw std::runtime_error("truncated ELF file");
    T v;
    // Copied instead of cast, since the offset need not be aligned for T.
    std::memcpy(&v, file.data() + offset, sizeof v);
    return v;
}

// The defined, globally visible symbols of .dynsym, read via the section headers.
std::map<std::string, DynSymbol> exported_symbols(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration. A file that
    // cannot be opened gives an empty vector, and reading the header then throws.
    const std::vector<char> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto eh = read_at<Elf64_Ehdr>(file, 0);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
        throw std::runtime_error("not a 64-bit ELF file: " + path);
    const auto section = [&](unsigned i) {
        // The stride comes from the file header, and the index is widened so that the
        // multiplication is done in 64 bits.
        return read_at<Elf64_Shdr>(file, eh.e_shoff + uint64_t{i} * eh.e_shentsize);
    };

    std::map<std::string, DynSymbol> symbols;
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        const Elf64_Shdr symtab = section(i);
        if (symtab.sh_type != SHT_DYNSYM)
            continue;
        // For a symbol table, sh_link is the index of the string table that holds its names.
        const Elf64_Shdr strtab = section(symtab.sh_link);
        // Entry 0 of an ELF symbol table is reserved and names nothing, so the walk starts at 1.
        for (uint64_t k = 1; k < symtab.sh_size / sizeof(Elf64_Sym); ++k) {
            const auto sym = read_at<Elf64_Sym>(file, symtab.sh_offset + k * sizeof(Elf64_Sym));
            const unsigned bind = ELF64_ST_BIND(sym.st_info);
            // Undefined entries are imports from other libraries and local ones cannot be seen
            // from outside; neither is an export.
            if (sym.st_shndx == SHN_UNDEF || bind == STB_LOCAL)
                continue;
            if (sym.st_name >= strtab.sh_size)
                throw std::runtime_error("bad symbol name");
            const char *name = file.data() + strtab.sh_offset + sym.st_name;
            // Reserved indexes such as SHN_ABS lie above the section count and have no header to
            // read.
            const uint64_t flags = sym.st_shndx < eh.e_shnum ? section(sym.st_shndx).sh_flags : 0;
            symbols[name] = DynSymbol{static_cast<unsigned>(ELF64_ST_TYPE(sym.st_info)), sym.st_size, flags};
        }
    }
    return symbols;
}

// A module and the descriptors of its two encodings.
struct ExportedModule {
    const char *name;
    const char *test_name;
    std::set<std::string> descriptors;
};

void PrintTo(const ExportedModule &m, std::ostream *os) { *os << m.name; }

class Exports : public testing::TestWithParam<ExportedModule> {};

TEST_P(Exports, ExactlyThePublishedNames)
{
    const auto symbols = exported_symbols(Module::path_of(GetParam().name));
    // The nine functions are required of every module; only the descriptor names vary with the
    // encodings.
    const std::set<std::string> functions = {
        "_icv_open",     "_icv_open_attr",      "_icv_iconv",     "_icv_close",          "_icv_iconvctl",
        "_icv_iconvstr", "_generic_iconv_open", "_generic_iconv", "_generic_iconv_close"};
    const std::set<std::string> &descriptors = GetParam().descriptors;

    std::set<std::string> names;
    for (const auto &[name, sym] : symbols)
        names.insert(name);
    std::set<std::string> expected = functions;
    expected.insert(descriptors.begin(), descriptors.end());
    expected.insert("_lib_version");
    // Requires equality, not inclusion, so an internal helper that becomes visible fails the test
    // just as a missing name does.
    EXPECT_EQ(names, expected);

    for (const auto &name : functions) {
        // A missing name has already been reported by the comparison above; skipping it keeps at()
        // from throwing and hiding the remaining checks.
        if (!symbols.count(name))
            continue;
        EXPECT_EQ(symbols.at(name).type, STT_FUNC) << name;
        EXPECT_TRUE(symbols.at(name).section_flags & SHF_EXECINSTR) << name;
    }
    for (const auto &name : descriptors) {
        if (!symbols.count(name))
            continue;
        EXPECT_EQ(symbols.at(name).type, STT_OBJECT) << name;
        // The exported object must have the size that the tests' own encoding_desc has, which
        // catches a structure that differs between the two.
        EXPECT_EQ(symbols.at(name).size, sizeof(encoding_desc)) << name;
    }
    if (symbols.count("_lib_version")) {
        const DynSymbol &v = symbols.at("_lib_version");
        EXPECT_EQ(v.type, STT_OBJECT);
        EXPECT_EQ(v.size, 4u);
        EXPECT_FALSE(v.section_flags & SHF_WRITE) << "_lib_version is writable";
    }
}

// Module names contain characters that googletest does not allow in test names, so each case
// carries a separate one. The two directions of a pair must export the same descriptors.
INSTANTIATE_TEST_SUITE_P(
    Modules, Exports,
    testing::Values(ExportedModule{"UCS-4LE%ISO2022-KR", "forward", {"ucs4le_desc", "iso2022kr_desc"}},
                    ExportedModule{"ISO2022-KR%UCS-4LE", "reverse", {"ucs4le_desc", "iso2022kr_desc"}},
                    ExportedModule{"UTF-8%ISO2022-KR", "utf8_forward", {"utf8_desc", "iso2022kr_desc"}},
                    ExportedModule{"ISO2022-KR%UTF-8", "utf8_reverse", {"utf8_desc", "iso2022kr_desc"}}),
    [](const auto &info) { return std::string(info.param.test_name); });

} // namespace
