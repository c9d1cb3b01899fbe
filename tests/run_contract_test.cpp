// SPDX-License-Identifier: MIT
// The run contract (run_contract.h): the writers and decoders of the four
// compositions keep it, a place past the counted room does not compile, and
// a room's worth of the longest characters of each writer stays in an
// output of exactly the size the room was counted on (a heap block of that
// size, which AddressSanitizer guards in the sanitizer builds).
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "iso2022kr.h"
#include "run_contract.h"
#include "ucs4.h"
#include "utf8.h"

namespace {

using iso_writer = iso2022kr_encoding::run_writer;
using ucs4_writer = ucs4le_encoding::run_writer;
using utf8_writer = utf8_encoding::run_writer;

static_assert(run_writer<iso_writer> && run_writer<ucs4_writer> && run_writer<utf8_writer>);
static_assert(run_decoder<ucs4le_encoding, iso_writer> && run_decoder<iso2022kr_encoding, ucs4_writer> &&
              run_decoder<utf8_encoding, iso_writer> && run_decoder<iso2022kr_encoding, utf8_writer>);

// A writer whose put takes no room, and one with a room of its own making.
struct unchecked_writer {
    using room_type = run_room<3>;
    unchecked_writer(conv_state *, char *, size_t) {}
    room_type room() const { return room_type::check(0); }
    bool put(uint32_t) { return true; }
    bool put_ascii_block(const room_type &, const unsigned char *) { return true; }
    char *end() const { return nullptr; }
    void finish() {}
};
struct own_room_writer {
    struct room_type {};
    own_room_writer(conv_state *, char *, size_t) {}
    room_type room() const { return {}; }
    bool put(const room_type &, uint32_t) { return true; }
    bool put_ascii_block(const room_type &, const unsigned char *) { return true; }
    char *end() const { return nullptr; }
    void finish() {}
};
static_assert(!run_writer<unchecked_writer> && !run_writer<own_room_writer>);

// Places: the designation, SO and a pair in one character and the reserve;
// a byte past a character; the reserve where there is none.
// The formatter of this tree breaks requires-expressions apart.
// clang-format off
template <class Room, size_t MaxOffset, size_t Size, size_t Chars, size_t Reserved>
constexpr bool placeable = requires(const Room &r, unsigned char *p) {
    r.template place<MaxOffset, Size, Chars, Reserved>(p, 0);
};
// clang-format on
static_assert(placeable<iso_writer::room_type, 0, 7, 1, 4>);
static_assert(!placeable<iso_writer::room_type, 0, 8, 1, 4>);
static_assert(!placeable<iso_writer::room_type, 0, 7, 1, 3>);
static_assert(placeable<iso_writer::room_type, 1, 2, 1, 0> && !placeable<iso_writer::room_type, 2, 2, 1, 0>);
static_assert(placeable<iso_writer::room_type, 1, 16, 16, 0>);
static_assert(placeable<ucs4_writer::room_type, 0, 64, 16, 0> && !placeable<ucs4_writer::room_type, 0, 65, 16, 0>);
static_assert(!placeable<ucs4_writer::room_type, 0, 4, 1, 1> && !placeable<utf8_writer::room_type, 0, 1, 0, 0>);

struct room_row {
    size_t left, kept, chars;
};

TEST(RunContract, RoomCountsTheCharactersThatFit)
{
    const room_row rows[] = {{0, 0, 0}, {2, 0, 0}, {3, 0, 1}, {8, 0, 2}, {4, 4, 0}, {6, 4, 0}, {7, 4, 1}, {13, 4, 3}};
    for (const room_row &r : rows) {
        EXPECT_EQ(iso_writer::room_type::check(r.left, r.kept).chars(), r.chars) << r.left << " " << r.kept;
        if (r.kept == 0) {
            EXPECT_EQ(utf8_writer::room_type::check(r.left).chars(), r.chars) << r.left;
        }
    }
    EXPECT_EQ(ucs4_writer::room_type::check(7).chars(), 1u);
    EXPECT_EQ(ucs4_writer::room_type::check(8).chars(), 2u);
}

// Puts a room's worth of values from the cycle given, as a decoder does,
// into an output of exactly `left` bytes; returns the bytes written.
template <class W> size_t fill_room(conv_state *st, size_t left, const std::vector<uint32_t> &cycle)
{
    std::unique_ptr<char[]> out(new char[left]());
    W w(st, out.get(), left);
    const typename W::room_type room = w.room();
    for (size_t i = 0; i < room.chars(); ++i)
        EXPECT_TRUE(w.put(room, cycle[i % cycle.size()])) << "value " << i;
    const size_t written = static_cast<size_t>(w.end() - out.get());
    EXPECT_LE(written, left);
    return written;
}

// The longest characters of each writer: for ISO-2022-KR, a pair and an
// ASCII byte in turn, each with its shift byte, the first pair with the
// designation; three-byte UTF-8 forms; any UCS-4 value.
TEST(RunContract, ARoomOfTheLongestCharactersFits)
{
    const std::vector<uint32_t> hangul_and_ascii = {0xAC00, 'a', 0xB098, ' '};
    for (size_t left = 0; left <= 64; ++left) {
        SCOPED_TRACE(left);
        iso2022kr_udata iso{};
        conv_state st{};
        st.to_enc_udata = &iso;
        const size_t iso_chars = iso_writer::room_type::check(left, iso_writer::DESIGNATION_LEN).chars();
        const size_t pairs = (iso_chars + 1) / 2, bytes = iso_chars / 2;
        const size_t designation = iso_chars > 0 ? iso_writer::DESIGNATION_LEN : 0;
        EXPECT_EQ(fill_room<iso_writer>(&st, left, hangul_and_ascii), designation + 3 * pairs + 2 * bytes);
        if (HasFailure())
            return;

        EXPECT_EQ(fill_room<utf8_writer>(&st, left, {0xAC00, 0xFFFD}), left / 3 * 3);
        int32_t ucs4_udata = 0;
        st.to_enc_udata = &ucs4_udata;
        EXPECT_EQ(fill_room<ucs4_writer>(&st, left, {0x10FFFF, 'a'}), left / 4 * 4);
    }
}

// After pairs, SI and a block of sixteen ASCII bytes in the room of sixteen
// characters, the last output bytes the block counted on.
TEST(RunContract, AnAsciiBlockAfterPairsFitsItsRoom)
{
    const unsigned char block[ASCII_BLOCK] = {
        'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'};
    iso2022kr_udata iso{};
    iso.curr_states._designated = 1;
    iso.curr_states._shift = 1;
    conv_state st{};
    st.to_enc_udata = &iso;
    const size_t left = ASCII_BLOCK * iso_writer::MAX_CHAR_BYTES;
    std::unique_ptr<char[]> out(new char[left]());
    iso_writer w(&st, out.get(), left);
    const iso_writer::room_type room = w.room();
    ASSERT_EQ(room.chars(), ASCII_BLOCK);
    ASSERT_TRUE(w.put_ascii_block(room, block));
    ASSERT_EQ(w.end() - out.get(), static_cast<ptrdiff_t>(1 + ASCII_BLOCK));
    EXPECT_EQ(out[0], ASCII_SI);
    EXPECT_EQ(std::memcmp(out.get() + 1, block, ASCII_BLOCK), 0);
}

} // namespace
