// SPDX-License-Identifier: MIT
// Fuzzes the ISO-2022-KR reader in the composition ISO-2022-KR -> UTF-8,
// through its bound loop: a flags word, input bytes, input and output room
// split at random, control requests, resets and flushes between the calls.
//
// Beyond the sanitizers' checks: a split run whose caller leaves the flags
// and the stream alone writes exactly the bytes of one call and one flush
// over the same input and ends with the same error; and the one call writes
// the characters that the engine writes on iso2022kr_desc and ucs4le_desc
// for the same input, in UTF-8, and ends at the same place.
#include <algorithm>
#include <iterator>

#include "fuzz_support.h"
#include "utf8.h"

using namespace fuzz;

namespace {

constexpr size_t MAX_ADVANCE = 32;
// Up to room for a few hex strings, which take 24 bytes per input byte.
constexpr size_t MAX_ROOM = 120;
// The most that one input byte can write: a hex string (6 ASCII bytes per
// byte) over the longest raw-byte record, 7 bytes; in UCS-4LE, 4 bytes for
// each of them.
constexpr size_t MAX_OUT_PER_BYTE = 6 * 7;
constexpr size_t UCS4_BYTES = 4;

size_t ample_room(size_t len) { return (len + 1) * MAX_OUT_PER_BYTE; }

constexpr stream_shape ISO2022KR_SOURCE{ample_room, plain_call_end};

constexpr uint8_t SHIFT_BYTES[] = {0x1B, 0x24, 0x29, 0x43, 0x0E, 0x0F};

bool is_shift_byte(uint8_t b)
{
    return std::find(std::begin(SHIFT_BYTES), std::end(SHIFT_BYTES), b) != std::end(SHIFT_BYTES);
}

// Designation and shift bytes are consumed with the character after them,
// or alone when a call's input ends after them.  So where one call stops in
// front of them, a split run may have consumed them already.
bool only_shifts_between(const bytes &text, size_t from, size_t to)
{
    return from <= to && std::all_of(text.begin() + from, text.begin() + to, is_shift_byte);
}

// One call with room to spare and a flush on an engine state over
// iso2022kr_desc and ucs4le_desc; the output turned into UTF-8.
run ucs4_one_call(uint32_t flags, const bytes &text)
{
    run r;
    conv_state *st = static_cast<conv_state *>(std::calloc(1, sizeof(conv_state)));
    FUZZ_CHECK(st != nullptr);
    st->from_enc = &iso2022kr_desc;
    st->to_enc = &ucs4le_desc;
    st->conv_flags = flags;
    FUZZ_CHECK(_generic_iconv_open(st) == 1);
    const heap_area input(text.size());
    std::copy(text.begin(), text.end(), input.begin());
    bytes room(ample_room(text.size()) * UCS4_BYTES);
    char *in = input.begin();
    size_t in_left = text.size();
    char *out = reinterpret_cast<char *>(room.data());
    size_t out_left = room.size();
    errno = 0;
    const size_t ret = _generic_iconv(st, &in, &in_left, &out, &out_left);
    r.end = {ret == FAILED ? errno : 0, text.size() - in_left};
    FUZZ_CHECK(_generic_iconv(st, nullptr, nullptr, &out, &out_left) == 0);
    const size_t written = room.size() - out_left;
    FUZZ_CHECK(written % UCS4_BYTES == 0);
    for (size_t i = 0; i < written; i += UCS4_BYTES) {
        uint32_t v = 0;
        for (size_t b = 0; b < UCS4_BYTES; ++b)
            v |= uint32_t{room[i + b]} << (8 * b);
        uint8_t utf8[4];
        conv_state dummy{};
        const int n = output_utf8_char(&dummy, v, utf8, sizeof utf8);
        FUZZ_CHECK(n > 0);
        r.out.insert(r.out.end(), utf8, utf8 + n);
    }
    _generic_iconv_close(st);
    std::free(st);
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider fdp(data, size);
    const uint32_t flags = fdp.ConsumeIntegral<uint32_t>();
    const std::vector<step> plan = consume_plan(fdp, MAX_ADVANCE, MAX_ROOM);
    const bytes text = fdp.ConsumeRemainingBytes<uint8_t>();

    const run whole = one_call(ISO2022KR_SOURCE, flags, text);
    const run split = split_run(ISO2022KR_SOURCE, flags, text, plan);
    if (split.comparable) {
        FUZZ_CHECK(split.end.err == whole.end.err);
        FUZZ_CHECK(only_shifts_between(text, whole.end.pos, split.end.pos));
        FUZZ_CHECK(split.out == whole.out);
    }

    // A restored hex string is a byte in the output, not a character.
    const bool restores = (flags & CONV_UNHEX_BITS) && std::find(text.begin(), text.end(), '-') != text.end();
    if (restores)
        return 0;
    const run ref = ucs4_one_call(flags, text);
    FUZZ_CHECK(whole.end == ref.end);
    FUZZ_CHECK(whole.out == ref.out);
    return 0;
}
