// SPDX-License-Identifier: MIT
// Fuzzes composition while reading through the exported engine: a
// conv_state laid out on the exported descriptors, UCS-4LE to ISO-2022-KR
// or ISO-2022-KR to UCS-4LE, with a random composition table (1 to 4 values
// per sequence over a small alphabet, so that sequences share prefixes;
// composed values with and without a counterpart in the target), random
// input, and input and output room cut at random.  The calls of a cut run
// go through _generic_iconv or _icv_iconv (the loop bound to UCS-4LE and
// ISO-2022-KR) at random.
//
// Beyond the sanitizers' checks: the cut run writes exactly the bytes of
// one call and one flush over the same input, ends with the same error,
// and, when none of its calls failed, its results add up to the one call's.
#include <iterator>

#include "fuzz_support.h"

using namespace fuzz;

namespace {

constexpr size_t MAX_RECORDS = 6;
constexpr size_t MAX_ADVANCE = 40;
constexpr size_t MAX_ROOM = 48;
constexpr size_t MAX_TEXT = 64; // characters
constexpr size_t FLUSH_ROOM = 256;

// UCS-4 values: letters the target has, jamo and others it lacks.
constexpr uint32_t UCS4_ALPHABET[] = {'a', 'b', 'c', 'N', '-', 0x1100, 0x1161, 0x11A8, 0xE9, 0x314F};
constexpr uint32_t UCS4_COMPOSED[] = {0xAC00, 0xB098, 'X', 0x1F600, 0xE9, 0x1234, 0, NO_CHAR};
// What the input holds besides the alphabet: a byte-order mark, an illegal
// value, a character above the BMP.
constexpr uint32_t UCS4_OTHERS[] = {0xFEFF, 0xD800, 0x10000, 0xAC00};

// ISO-2022-KR incs: ASCII and KS X 1001 pairs.  The input also holds
// 0x2F21, which has no UCS-4 value; the tables leave it out (a call that
// fails at a held value keeps it for a retry, so a flush after the failure
// writes what one call would have left in the input).
constexpr uint32_t KR_ALPHABET[] = {'a', 'b', 'c', 'N', 0x3021, 0x332A};
constexpr uint32_t KR_COMPOSED[] = {0x3021, 'X', 0, NO_CHAR};
constexpr uint32_t KR_UNMAPPED = 0x2F21;

// The flags that take part.  The hex look-ahead is left out: a candidate
// that begins among held composition values is not searched for.  Reading
// ISO-2022-KR, no character lacks a counterpart in UCS-4.
constexpr uint32_t UCS4_FLAGS = CONV_ILLEGAL_SUBSTITUTE | CONV_ILLEGAL_DROP | CONV_ILLEGAL_HEX | CONV_NON_ID_DROP |
                                CONV_NON_ID_HEX | CONV_NON_ID_TRANSLIT;
constexpr uint32_t KR_FLAGS = CONV_ILLEGAL_SUBSTITUTE | CONV_ILLEGAL_DROP | CONV_ILLEGAL_HEX;

template <size_t N> uint32_t pick(FuzzedDataProvider &fdp, const uint32_t (&from)[N])
{
    return from[fdp.ConsumeIntegralInRange<size_t>(0, N - 1)];
}

struct setup {
    bool reverse; // ISO-2022-KR to UCS-4LE
    uint32_t flags;
    std::vector<comp_record> table;
};

setup consume_setup(FuzzedDataProvider &fdp)
{
    setup s;
    s.reverse = fdp.ConsumeBool();
    s.flags = fdp.ConsumeIntegral<uint32_t>() & (s.reverse ? KR_FLAGS : UCS4_FLAGS);
    s.table.resize(fdp.ConsumeIntegralInRange<size_t>(1, MAX_RECORDS));
    for (comp_record &r : s.table) {
        r = comp_record{};
        r.seq_len = fdp.ConsumeIntegralInRange<uint64_t>(1, COMP_BUF_MAX);
        for (uint64_t i = 0; i < r.seq_len; ++i)
            r.seq[i] = s.reverse ? pick(fdp, KR_ALPHABET) : pick(fdp, UCS4_ALPHABET);
        r.comp_inc = s.reverse ? pick(fdp, KR_COMPOSED) : pick(fdp, UCS4_COMPOSED);
    }
    return s;
}

void put_ucs4(bytes &text, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        text.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Characters of the alphabet and others; ISO-2022-KR text with its shift
// and designation sequences where the next character needs them, and
// now and then where it does not.
bytes consume_text(FuzzedDataProvider &fdp, bool reverse)
{
    bytes text;
    bool shifted = false;
    const size_t count = fdp.ConsumeIntegralInRange<size_t>(0, MAX_TEXT);
    for (size_t n = 0; n < count && fdp.remaining_bytes() > 0; ++n) {
        const uint8_t kind = fdp.ConsumeIntegral<uint8_t>();
        if (!reverse) {
            put_ucs4(text, kind % 8 == 0 ? pick(fdp, UCS4_OTHERS) : pick(fdp, UCS4_ALPHABET));
            continue;
        }
        if (kind % 8 == 0) {
            static const uint8_t DESIGNATION[] = {0x1B, 0x24, 0x29, 0x43};
            text.insert(text.end(), std::begin(DESIGNATION), std::end(DESIGNATION));
        } else if (kind % 8 == 1) {
            text.push_back(shifted ? 0x0E : 0x0F); // a shift that changes nothing
        } else if (kind % 8 == 2) {
            text.push_back(0x80); // illegal
        }
        const uint32_t inc = kind % 8 == 3 ? KR_UNMAPPED : pick(fdp, KR_ALPHABET);
        const bool pair = inc > 0xFF;
        if (pair != shifted) {
            text.push_back(pair ? 0x0E : 0x0F);
            shifted = pair;
        }
        if (pair)
            text.push_back(static_cast<uint8_t>(inc >> 8));
        text.push_back(static_cast<uint8_t>(inc));
    }
    if (fdp.ConsumeBool() && !text.empty())
        text.pop_back(); // a character or sequence cut at the end
    return text;
}

class descriptor {
public:
    explicit descriptor(const setup &s)
    {
        st_.from_enc = s.reverse ? &iso2022kr_desc : &ucs4le_desc;
        st_.to_enc = s.reverse ? &ucs4le_desc : &iso2022kr_desc;
        FUZZ_CHECK(_generic_iconv_open(&st_) == 1);
        st_.conv_flags = s.flags;
        st_.comp_mode = 0;
        st_.comp_table = s.table.data();
        st_.comp_table_len = s.table.size();
    }
    descriptor(const descriptor &) = delete;
    descriptor &operator=(const descriptor &) = delete;
    ~descriptor() { _generic_iconv_close(&st_); }

    call_result convert(bool bound, const uint8_t *in, size_t len, size_t room, bytes &out)
    {
        const auto call = [&](char **ip, size_t *il, char **op, size_t *ol) {
            return bound ? _icv_iconv(&st_, ip, il, op, ol) : _generic_iconv(&st_, ip, il, op, ol);
        };
        return convert_with(call, false, in, len, room, out);
    }

    call_result flush(bool bound, size_t room, bytes &out)
    {
        const auto call = [&](char **op, size_t *ol) {
            return bound ? _icv_iconv(&st_, nullptr, nullptr, op, ol) : _generic_iconv(&st_, nullptr, nullptr, op, ol);
        };
        return flush_with(call, false, room, out);
    }

private:
    conv_state st_{};
};

struct outcome {
    bytes out;
    int err = 0;
    size_t non_id = 0;
    bool counted = true; // every conversion call succeeded, so non_id is their total
};

// Output room that one call over len bytes cannot exceed.
size_t ample_room(size_t len) { return (len + 8) * 32; }

outcome one_call(const setup &s, const bytes &text)
{
    outcome o;
    descriptor d(s);
    const call_result c = d.convert(false, text.data(), text.size(), ample_room(text.size()), o.out);
    FUZZ_CHECK(c.err != E2BIG);
    o.err = c.err;
    o.non_id = c.ret;
    o.counted = c.ret != FAILED;
    FUZZ_CHECK(d.flush(false, FLUSH_ROOM, o.out).ret == 0);
    return o;
}

outcome cut_run(const setup &s, const bytes &text, FuzzedDataProvider &fdp)
{
    outcome o;
    descriptor d(s);
    size_t pos = 0;
    const auto record = [&](const call_result &c) {
        pos += c.consumed;
        if (c.ret == FAILED)
            o.counted = false;
        else
            o.non_id += c.ret;
    };
    while (fdp.remaining_bytes() > 0 && pos < text.size()) {
        const size_t end = pos + std::min(text.size() - pos, fdp.ConsumeIntegralInRange<size_t>(0, MAX_ADVANCE));
        record(d.convert(fdp.ConsumeBool(), text.data() + pos, end - pos,
                         fdp.ConsumeIntegralInRange<size_t>(0, MAX_ROOM), o.out));
    }
    for (size_t room = 1;; room = room * 2 + 1) { // the rest, with growing room
        const call_result c = d.convert(fdp.ConsumeBool(), text.data() + pos, text.size() - pos, room, o.out);
        record(c);
        if (c.ret != FAILED || c.err != E2BIG) {
            o.err = c.err;
            break;
        }
    }
    for (size_t room = 0; d.flush(fdp.ConsumeBool(), room, o.out).ret != 0; room = room * 2 + 1) {
    }
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider fdp(data, size);
    const setup s = consume_setup(fdp);
    const bytes text = consume_text(fdp, s.reverse);

    const outcome whole = one_call(s, text);
    const outcome cut = cut_run(s, text, fdp);
    FUZZ_CHECK(cut.out == whole.out);
    FUZZ_CHECK(cut.err == whole.err);
    if (cut.counted && whole.counted)
        FUZZ_CHECK(cut.non_id == whole.non_id);
    return 0;
}
