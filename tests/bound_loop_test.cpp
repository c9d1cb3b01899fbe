// The loop bound to UCS-4LE and ISO-2022-KR (reached through _icv_iconv)
// against the generic loop (_generic_iconv): on random text, flags, splits
// of the input and output room, every call must give the same result,
// errno, positions, output bytes and state.
#include <errno.h>

#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "module.h"

namespace {

const uint32_t REPERTOIRE[] = {
    'A', 'z', ' ', '\n', '0', 'N', 'I', 'L', '-', '4', '1', 0x00, 0x0E, 0x0F, 0x1B, 0x7F,
    0xAC00, 0xB098, 0xD79D, 0x3400, 0x4E00, 0xF900, 0x3000, 0xFFE6, 0xF700, 0xF7BB, 0xC9FA,
    0xE9, 0xAC02, 0x1F600, 0x10FFFF, 0x110000, 0xFEFF, 0xFFFE, 0xD800, 0x80000000u,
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

struct Descriptor {
    conv_state st;
    explicit Descriptor(uint32_t flags, bool one_shot)
    {
        memset(&st, 0, sizeof st); // padding included, for the comparison below
        st.from_enc = Module::get().ucs4le;
        st.to_enc = Module::get().iso2022kr;
        EXPECT_EQ(Module::get().generic_open(&st), 1);
        st.conv_flags = flags;
        st.via_iconvstr = one_shot;
    }
    ~Descriptor() { Module::get().generic_close(&st); }
};

struct Call {
    size_t ret;
    int err;
    size_t in_left, out_left;
    std::string out;
    bool operator==(const Call &) const = default;
};

// The state word at the start of a udata, its defined bits: the UCS-4
// byte-order fields (12 bits), or the ISO-2022-KR reader and writer states
// (20 bits; the rest of the word is never written).  The ISO-2022-KR udata
// also holds the writer's rollback copy, which the bound loop does not take
// for characters that it writes without a possible rollback, so that part
// may differ.
uint32_t udata_word(const void *udata, uint32_t defined)
{
    uint32_t word;
    memcpy(&word, udata, sizeof word);
    return word & defined;
}
constexpr uint32_t UCS4_FIELDS = 0xFFF;
constexpr uint32_t ISO2022KR_FIELDS = 0xFFFFF;

// One call with the given room; a null text is a flush.
Call call(bool bound, conv_state *st, const std::string *text, size_t room)
{
    Module &m = Module::get();
    std::string in = text ? *text : std::string();
    std::vector<char> out(room + 1);
    char *ip = in.data(), *op = out.data();
    size_t il = in.size(), ol = room;
    errno = 0;
    const size_t ret = bound ? m.icv_iconv(st, text ? &ip : nullptr, &il, &op, &ol)
                             : m.generic_iconv(st, text ? &ip : nullptr, &il, &op, &ol);
    return {ret, ret == static_cast<size_t>(-1) ? errno : 0, il, ol, std::string(out.data(), op)};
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

        Descriptor generic(flags, one_shot), bound(flags, one_shot);
        size_t pos = 0;
        for (int calls = 0; calls < 64 && pos < text.size(); ++calls) {
            const std::string piece = text.substr(pos, rng() % (text.size() - pos + 1));
            const size_t room = rng() % 48;
            const Call g = call(false, &generic.st, &piece, room);
            const Call b = call(true, &bound.st, &piece, room);
            ASSERT_EQ(g, b) << "call " << calls;
            ASSERT_EQ(memcmp(&generic.st, &bound.st, offsetof(conv_state, from_enc_udata)), 0);
            ASSERT_EQ(udata_word(generic.st.from_enc_udata, UCS4_FIELDS),
                      udata_word(bound.st.from_enc_udata, UCS4_FIELDS));
            ASSERT_EQ(udata_word(generic.st.to_enc_udata, ISO2022KR_FIELDS),
                      udata_word(bound.st.to_enc_udata, ISO2022KR_FIELDS));
            ASSERT_EQ(generic.st.restore_buf_len, bound.st.restore_buf_len);
            pos += piece.size() - g.in_left;
        }
        const Call g = call(false, &generic.st, nullptr, 16);
        const Call b = call(true, &bound.st, nullptr, 16);
        ASSERT_EQ(g, b) << "flush";
    }
}

} // namespace
