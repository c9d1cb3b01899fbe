// SPDX-License-Identifier: MIT
// Fuzzes the module UCS-4LE -> ISO-2022-KR through its entry points: a
// flags word, input bytes, input and output room split at random, control
// requests, resets and flushes between the calls, a flush at the end, and
// the same input through the one-shot entry point.
//
// Beyond the sanitizers' checks: a split run whose caller leaves the flags
// and the stream alone writes exactly the bytes of one call and one flush
// over the same input, and ends at the same place with the same error; and
// the one-shot conversion writes what a descriptor writes for the input as
// the one-shot rules for NUL and an incomplete tail see it.
#include <algorithm>

#include "fuzz_support.h"

using namespace fuzz;

namespace {

constexpr size_t UCS4_BYTES = 4;
constexpr size_t MAX_ADVANCE = 64;
constexpr size_t MAX_ROOM = 40;
// The most that one UCS-4 character can write: SI and a hex string.
constexpr size_t MAX_OUT_PER_CHAR = 25;
constexpr uint8_t ONE_SHOT_AMPLE = 128;

size_t ample_room(size_t len) { return (len / UCS4_BYTES + 1) * MAX_OUT_PER_CHAR; }

constexpr stream_shape UCS4LE_SOURCE{ample_room, plain_call_end};

// The input as a descriptor sees what the one-shot conversion does with it:
// without CONV_NUL_SKIP it ends before the first NUL, with it NULs vanish;
// an incomplete tail becomes one illegal value under
// CONV_ILLEGAL_SUBSTITUTE and stays as it is otherwise.
bytes as_one_shot_sees(const bytes &text, uint32_t flags, bool *ends_at_nul)
{
    static const uint8_t ILLEGAL_VALUE[UCS4_BYTES] = {0x00, 0xD8, 0x00, 0x00};
    bytes seen;
    *ends_at_nul = false;
    const size_t whole = text.size() - text.size() % UCS4_BYTES;
    for (size_t i = 0; i < whole; i += UCS4_BYTES) {
        const bool nul = (text[i] | text[i + 1] | text[i + 2] | text[i + 3]) == 0;
        if (nul && !(flags & CONV_NUL_SKIP)) {
            *ends_at_nul = true;
            return seen;
        }
        if (!nul)
            seen.insert(seen.end(), text.begin() + i, text.begin() + i + UCS4_BYTES);
    }
    if (whole == text.size())
        return seen;
    if (flags & CONV_ILLEGAL_SUBSTITUTE)
        seen.insert(seen.end(), ILLEGAL_VALUE, ILLEGAL_VALUE + UCS4_BYTES);
    else
        seen.insert(seen.end(), text.begin() + whole, text.end());
    return seen;
}

bool is_prefix(const bytes &p, const bytes &of)
{
    return p.size() <= of.size() && std::equal(p.begin(), p.end(), of.begin());
}

void check_one_shot(uint32_t flags, const bytes &text, size_t room)
{
    const heap_area input(text.size());
    char *const ibuf = input.begin();
    std::copy(text.begin(), text.end(), ibuf);
    out_block ob(room);
    size_t inlen = text.size();
    size_t outlen = room;
    const size_t ret = _icv_iconvstr(ibuf, &inlen, ob.begin(), &outlen, static_cast<int>(flags));
    const int err = ret == FAILED ? errno : 0;
    FUZZ_CHECK(inlen <= text.size());
    FUZZ_CHECK(std::equal(text.begin(), text.end(), reinterpret_cast<const uint8_t *>(ibuf)));
    bytes out;
    // The one-shot flags choose no replacement longer than one value.
    ob.take(ob.begin() + (room - std::min(outlen, room)), outlen, true, out);

    const uint32_t taken = flags & (CONV_NUL_SKIP | CONV_ILLEGAL_SUBSTITUTE);
    bool ends_at_nul = false;
    const bytes seen = as_one_shot_sees(text, taken, &ends_at_nul);
    const run ref = one_call(UCS4LE_SOURCE, taken, seen);
    if (ret != FAILED) {
        FUZZ_CHECK(ref.end.err == 0 && out == ref.out);
        FUZZ_CHECK(ends_at_nul || inlen == 0);
        return;
    }
    FUZZ_CHECK(is_conversion_error(err));
    FUZZ_CHECK(is_prefix(out, ref.out));
    if (err != E2BIG) // the closing SI may not have fitted
        FUZZ_CHECK(err == ref.end.err && ref.out.size() - out.size() <= 1);
    if (room > ref.out.size())
        FUZZ_CHECK(err == ref.end.err);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider fdp(data, size);
    const uint32_t flags = fdp.ConsumeIntegral<uint32_t>();
    const uint8_t one_shot_choice = fdp.ConsumeIntegral<uint8_t>();
    const std::vector<step> plan = consume_plan(fdp, MAX_ADVANCE, MAX_ROOM);
    const bytes text = fdp.ConsumeRemainingBytes<uint8_t>();

    const run split = split_run(UCS4LE_SOURCE, flags, text, plan);
    if (split.comparable) {
        const run whole = one_call(UCS4LE_SOURCE, flags, text);
        FUZZ_CHECK(split.end == whole.end);
        FUZZ_CHECK(split.out == whole.out);
    }
    // Half of the one-shot calls have room to spare, half 0 to 127 bytes.
    const size_t one_shot_room = one_shot_choice < ONE_SHOT_AMPLE ? one_shot_choice : ample_room(text.size());
    check_one_shot(flags, text, one_shot_room);
    return 0;
}
